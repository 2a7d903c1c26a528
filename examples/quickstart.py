"""A first look at karvel: what the library offers in this build."""

import karvel


def main():
    print(f"karvel {karvel.__version__}")
    print()
    print("Element types (karvel.dtype objects):")
    for dtype in (karvel.float32, karvel.float64, karvel.bool_):
        print(f"  {dtype!r:16} name={dtype.name!r:10} IR spelling={str(dtype)!r}")
    print()
    # dtypes compare and hash by their element type, so they work as dict keys.
    sizes = {karvel.float32: 4, karvel.float64: 8, karvel.bool_: 1}
    print("Bytes per element:", ", ".join(f"{d.name}={n}" for d, n in sizes.items()))
    print()
    print(f"{len(karvel.__all__)} public names:", ", ".join(karvel.__all__))


if __name__ == "__main__":
    main()
