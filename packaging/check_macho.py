"""Checks a module linked for macOS (`make macos-check`): a 64-bit Mach-O
library of the given processor whose external symbols include the module's
init function. Prints the file's type and its external symbols' count.

    python packaging/check_macho.py MODULE ARCH      # ARCH: aarch64 or x86_64
"""

import struct
import sys

MAGIC_64 = 0xFEEDFACF
CPU = {"aarch64": 0x0100000C, "x86_64": 0x01000007}
FILE_TYPES = {6: "shared library", 8: "bundle"}
LC_SYMTAB = 0x2
N_EXT, N_TYPE, N_SECT = 0x01, 0x0E, 0x0E


def external_symbols(data: bytes, commands: int) -> list:
    offset = 32  # past mach_header_64
    for _ in range(commands):
        command, size = struct.unpack_from("<II", data, offset)
        if command == LC_SYMTAB:
            symoff, nsyms, stroff, _ = struct.unpack_from("<IIII", data, offset + 8)
            names = []
            for k in range(nsyms):
                strx, kind = struct.unpack_from("<IB", data, symoff + 16 * k)
                if kind & N_EXT and kind & N_TYPE == N_SECT:
                    end = data.index(b"\0", stroff + strx)
                    names.append(data[stroff + strx : end].decode())
            return names
        offset += size
    return []


def main() -> int:
    path, arch = sys.argv[1:]
    with open(path, "rb") as f:
        data = f.read()
    magic, cpu, _, file_type, commands = struct.unpack_from("<IiiII", data, 0)
    if magic != MAGIC_64 or cpu != CPU[arch] or file_type not in FILE_TYPES:
        raise SystemExit(f"check_macho: {path} is no 64-bit Mach-O library for {arch}")
    symbols = external_symbols(data, commands)
    if "_PyInit_norvane" not in symbols:
        raise SystemExit(f"check_macho: {path} does not export PyInit_norvane")
    print(
        f"check_macho: {path}: Mach-O {FILE_TYPES[file_type]} for {arch}, "
        f"{len(symbols)} external symbols, PyInit_norvane among them"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
