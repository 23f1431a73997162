#!/usr/bin/env python3
"""Writes a small, valid PE executable whose version resource carries a chosen
file version, for tests that need a Tessaline.exe without a Windows toolchain.

    python3 make_pe.py OUT --file-version 1.2.3.0 [--product-version V]
                           [--machine amd64|i386] [--layout LAYOUT_FILE]

    import make_pe
    layout = make_pe.write_pe(path, "1.2.3.0", machine="amd64")

The image is PE32+ for amd64 and PE32 for i386: headers, a .text section whose
entry point returns 0, and a .rsrc section whose only resource is RT_VERSION
(name 1, language 0x0409) holding a VS_VERSIONINFO with its VS_FIXEDFILEINFO, a
StringFileInfo and a VarFileInfo. write_pe returns the file offsets of its
parts (see LAYOUT_KEYS) so tests can damage a chosen field; --layout writes
them as "name offset" lines.
"""

import argparse
import struct
import sys

MACHINES = {"amd64": 0x8664, "i386": 0x014C}

FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000
PE_OFFSET = 0x80
TEXT_RVA = 0x1000
RSRC_RVA = 0x2000

RT_VERSION = 16
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD

# Offsets write_pe reports, in file order.
LAYOUT_KEYS = (
    "dos_header",          # "MZ"
    "e_lfanew",            # 32-bit offset of the PE signature
    "pe_signature",        # "PE\0\0"
    "coff_header",
    "number_of_sections",  # 16-bit
    "size_of_optional_header",  # 16-bit
    "optional_header",     # 16-bit magic 0x10b / 0x20b
    "number_of_rva_and_sizes",  # 32-bit
    "resource_data_directory",  # RVA, size
    "section_table",
    "rsrc_section_header",  # the .rsrc entry of the section table
    "text_section",
    "rsrc_section",        # file offset of the .rsrc raw data
    "resource_root",       # IMAGE_RESOURCE_DIRECTORY of types
    "resource_type_entry",  # the RT_VERSION entry of the root
    "resource_name_directory",
    "resource_name_entry",
    "resource_language_directory",
    "resource_language_entry",
    "resource_data_entry",  # RVA, size, code page, reserved
    "version_block",       # VS_VERSIONINFO: wLength, wValueLength, wType, key
    "fixed_file_info",     # dwSignature 0xFEEF04BD
    "version_block_end",
    "file_size",
)


def parse_version(text):
    """'1.2.3.4' (or fewer parts, padded with 0) -> four 16-bit numbers."""
    parts = text.split(".")
    if not 1 <= len(parts) <= 4 or not all(p.isdigit() for p in parts):
        raise ValueError("version must be up to four dot-separated numbers: %r" % text)
    numbers = [int(p) for p in parts] + [0] * (4 - len(parts))
    if any(n > 0xFFFF for n in numbers):
        raise ValueError("version parts must be 0..65535: %r" % text)
    return numbers


def _align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def _pad4(data):
    return data + b"\0" * (_align(len(data), 4) - len(data))


def _utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def _version_node(key, value=b"", text=False, children=()):
    """One VS_VERSIONINFO-style node: wLength, wValueLength, wType, the key,
    the value and the children, each starting on a 32-bit boundary."""
    if text:
        value_length = len(value) // 2  # in WCHARs, the terminating NUL included
    else:
        value_length = len(value)
    body = _pad4(struct.pack("<HHH", 0, 0, 0) + _utf16z(key))
    value_offset = len(body)
    if value:
        body = _pad4(body + value)
    for child in children:
        body = _pad4(body) + child
    node = struct.pack("<HHH", len(body), value_length, 1 if text else 0) + body[6:]
    return node, value_offset


def version_info_block(file_version, product_version=None, strings=True):
    """VS_VERSIONINFO bytes for the given versions (texts like 1.2.3.0)."""
    fv = parse_version(file_version)
    pv = parse_version(product_version or file_version)
    fixed = struct.pack(
        "<13I",
        FIXED_FILE_INFO_SIGNATURE,
        0x00010000,                 # structure version 1.0
        (fv[0] << 16) | fv[1],
        (fv[2] << 16) | fv[3],
        (pv[0] << 16) | pv[1],
        (pv[2] << 16) | pv[3],
        0x3F,                       # file flags mask
        0,                          # file flags
        0x00040004,                 # VOS_NT_WINDOWS32
        0x1,                        # VFT_APP
        0,                          # subtype
        0, 0)                       # file date
    children = []
    if strings:
        def string(key, value):
            return _version_node(key, _utf16z(value), text=True)[0]
        file_text = ".".join(str(n) for n in fv)
        product_text = ".".join(str(n) for n in pv)
        table = _version_node("040904b0", children=[
            string("CompanyName", "Tessaline"),
            string("FileDescription", "Tessaline"),
            string("FileVersion", file_text),
            string("OriginalFilename", "Tessaline.exe"),
            string("ProductName", "Tessaline"),
            string("ProductVersion", product_text),
        ])[0]
        children.append(_version_node("StringFileInfo", text=True, children=[table])[0])
        translation = _version_node("Translation", struct.pack("<HH", 0x0409, 1200))[0]
        children.append(_version_node("VarFileInfo", text=True, children=[translation])[0])
    block, fixed_offset = _version_node("VS_VERSION_INFO", fixed, children=children)
    return block, fixed_offset


def _resource_section(data, base_rva):
    """A .rsrc section holding one resource RT_VERSION / 1 / 0x0409 with data;
    returns the bytes and the offsets of its parts within the section."""
    def directory(entry_id, target, is_directory):
        # One IMAGE_RESOURCE_DIRECTORY with a single ID entry.
        return (struct.pack("<IIHHHH", 0, 0, 4, 0, 0, 1) +
                struct.pack("<II", entry_id, target | (0x80000000 if is_directory else 0)))

    # Three directories of 24 bytes each, then the data entry, then the data.
    out = (directory(RT_VERSION, 24, True) +
           directory(1, 48, True) +
           directory(0x0409, 72, False))
    data_offset = _align(len(out) + 16, 8)
    out += struct.pack("<IIII", base_rva + data_offset, len(data), 0, 0)
    out += b"\0" * (data_offset - len(out)) + data
    offsets = {
        "resource_root": 0,
        "resource_type_entry": 16,
        "resource_name_directory": 24,
        "resource_name_entry": 40,
        "resource_language_directory": 48,
        "resource_language_entry": 64,
        "resource_data_entry": 72,
        "version_block": data_offset,
    }
    return out, offsets


def _checksum(image, checksum_offset):
    total = 0
    padded = image + b"\0" * (len(image) % 2)
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    # The checksum field itself counts as zero; it already is.
    assert image[checksum_offset:checksum_offset + 4] == b"\0\0\0\0"
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


DOS_STUB = (
    b"\x0e\x1f\xba\x0e\x00\xb4\x09\xcd\x21\xb8\x01\x4c\xcd\x21"
    b"This program cannot be run in DOS mode.\r\r\n$")


def build_pe(file_version, machine="amd64", product_version=None, strings=True):
    """The bytes of the executable and the offsets of its parts."""
    if machine not in MACHINES:
        raise ValueError("machine must be one of %s" % ", ".join(sorted(MACHINES)))
    pe32_plus = machine == "amd64"
    version_block, fixed_in_block = version_info_block(file_version, product_version, strings)
    rsrc, rsrc_offsets = _resource_section(version_block, RSRC_RVA)

    optional_size = 240 if pe32_plus else 224
    section_table = PE_OFFSET + 4 + 20 + optional_size
    size_of_headers = _align(section_table + 2 * 40, FILE_ALIGNMENT)
    text_raw = size_of_headers
    code = b"\x31\xc0\xc3"  # xor eax, eax; ret
    text_raw_size = _align(len(code), FILE_ALIGNMENT)
    rsrc_raw = text_raw + text_raw_size
    rsrc_raw_size = _align(len(rsrc), FILE_ALIGNMENT)
    size_of_image = _align(RSRC_RVA + len(rsrc), SECTION_ALIGNMENT)

    image = bytearray(rsrc_raw + rsrc_raw_size)
    # DOS header: the magic, the stub's size fields, and e_lfanew.
    struct.pack_into("<2sHHHHHHHHHHHHH", image, 0, b"MZ", 0x90, 3, 0, 4, 0, 0xFFFF, 0, 0xB8, 0, 0, 0, 0x40, 0)
    struct.pack_into("<I", image, 0x3C, PE_OFFSET)
    image[0x40:0x40 + len(DOS_STUB)] = DOS_STUB

    image[PE_OFFSET:PE_OFFSET + 4] = b"PE\0\0"
    coff = PE_OFFSET + 4
    characteristics = 0x0023 if pe32_plus else 0x0103  # relocs stripped, executable, large-address / 32-bit
    struct.pack_into("<HHIIIHH", image, coff, MACHINES[machine], 2, 0, 0, 0, optional_size, characteristics)

    opt = coff + 20
    if pe32_plus:
        struct.pack_into("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", image, opt,
                         0x20B, 14, 0, text_raw_size, rsrc_raw_size, 0, TEXT_RVA, TEXT_RVA,
                         0x140000000, SECTION_ALIGNMENT, FILE_ALIGNMENT,
                         6, 0, 0, 0, 6, 0, 0, size_of_image, size_of_headers, 0,
                         2, 0x8100, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
        directories = opt + 112
        checksum_offset = opt + 64
    else:
        struct.pack_into("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", image, opt,
                         0x10B, 14, 0, text_raw_size, rsrc_raw_size, 0, TEXT_RVA, TEXT_RVA, RSRC_RVA,
                         0x400000, SECTION_ALIGNMENT, FILE_ALIGNMENT,
                         6, 0, 0, 0, 6, 0, 0, size_of_image, size_of_headers, 0,
                         2, 0x8100, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
        directories = opt + 96
        checksum_offset = opt + 64
    resource_directory = directories + 2 * 8
    struct.pack_into("<II", image, resource_directory, RSRC_RVA, len(rsrc))

    struct.pack_into("<8sIIIIIIHHI", image, section_table,
                     b".text", len(code), TEXT_RVA, text_raw_size, text_raw, 0, 0, 0, 0, 0x60000020)
    rsrc_header = section_table + 40
    struct.pack_into("<8sIIIIIIHHI", image, rsrc_header,
                     b".rsrc", len(rsrc), RSRC_RVA, rsrc_raw_size, rsrc_raw, 0, 0, 0, 0, 0x40000040)

    image[text_raw:text_raw + len(code)] = code
    image[rsrc_raw:rsrc_raw + len(rsrc)] = rsrc
    struct.pack_into("<I", image, checksum_offset, _checksum(bytes(image), checksum_offset))

    layout = {
        "dos_header": 0,
        "e_lfanew": 0x3C,
        "pe_signature": PE_OFFSET,
        "coff_header": coff,
        "number_of_sections": coff + 2,
        "size_of_optional_header": coff + 16,
        "optional_header": opt,
        "number_of_rva_and_sizes": directories - 4,
        "resource_data_directory": resource_directory,
        "section_table": section_table,
        "rsrc_section_header": rsrc_header,
        "text_section": text_raw,
        "rsrc_section": rsrc_raw,
        "file_size": len(image),
    }
    for key, offset in rsrc_offsets.items():
        layout[key] = rsrc_raw + offset
    layout["fixed_file_info"] = layout["version_block"] + fixed_in_block
    layout["version_block_end"] = layout["version_block"] + len(version_block)
    assert set(layout) == set(LAYOUT_KEYS)
    return bytes(image), layout


def write_pe(path, file_version, machine="amd64", product_version=None, strings=True):
    """Writes the executable to path; returns the offsets of its parts."""
    image, layout = build_pe(file_version, machine, product_version, strings)
    with open(path, "wb") as out:
        out.write(image)
    return layout


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="file to write")
    parser.add_argument("--file-version", required=True, help="a.b.c.d, each 0..65535")
    parser.add_argument("--product-version", help="a.b.c.d; the file version when left out")
    parser.add_argument("--machine", choices=sorted(MACHINES), default="amd64")
    parser.add_argument("--no-strings", action="store_true",
                        help="leave out StringFileInfo and VarFileInfo")
    parser.add_argument("--layout", help="also write the offsets of the parts, one 'name offset' a line")
    args = parser.parse_args(argv)
    try:
        layout = write_pe(args.out, args.file_version, args.machine, args.product_version,
                          strings=not args.no_strings)
    except (ValueError, OSError) as error:
        parser.exit(2, "make_pe.py: %s\n" % error)
    if args.layout:
        with open(args.layout, "w") as out:
            for key in LAYOUT_KEYS:
                out.write("%s %d\n" % (key, layout[key]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
