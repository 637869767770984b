"""Resources of a Windows program (PE file), read as the loader and
Explorer read them: the application manifest, and the version resource that
Explorer shows in a file's Properties. Shared by the Windows end-to-end tests
and the package tests."""

import struct

RT_VERSION = 16
RT_MANIFEST = 24


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pe_resource(path, type_id, name_id):
    """The bytes of resource `name_id` of type `type_id` (any language) in the
    PE file at `path`, or None when it has none."""
    blob = read(path)
    pe = struct.unpack_from("<I", blob, 0x3C)[0]
    assert blob[pe:pe + 4] == b"PE\0\0"
    sections, opt_size = struct.unpack_from("<H", blob, pe + 6)[0], struct.unpack_from("<H", blob, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", blob, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    res_rva = struct.unpack_from("<I", blob, dirs + 2 * 8)[0]
    if res_rva == 0:
        return None

    def offset(rva):
        for k in range(sections):
            _, vsize, va, rsize, raw = struct.unpack_from("<8sIIII", blob, opt + opt_size + 40 * k)
            if va <= rva < va + max(vsize, rsize):
                return raw + rva - va
        raise ValueError("RVA outside every section")

    base = offset(res_rva)

    def entries(table):
        named, ids = struct.unpack_from("<HH", blob, base + table + 12)
        for k in range(named + ids):
            yield struct.unpack_from("<II", blob, base + table + 16 + 8 * k)

    def child(table, wanted):
        for ident, target in entries(table):
            if wanted is None or ident == wanted:
                return target & 0x7FFFFFFF
        return None

    types = child(0, type_id)
    names = child(types, name_id) if types is not None else None
    langs = child(names, None) if names is not None else None
    if langs is None:
        return None
    rva, size = struct.unpack_from("<II", blob, base + langs)
    return blob[offset(rva):offset(rva) + size]


def _version_node(blob, at):
    """One node of a VS_VERSIONINFO tree at offset `at`: (key, value, type,
    children). Each node is its length, its value's length (in WCHARs for
    text, type 1, else in bytes), its type, its key in UTF-16 with a zero
    end, then the value and the child nodes, each on a 32-bit boundary."""
    length, value_length, kind = struct.unpack_from("<HHH", blob, at)
    end = at + length
    key_end = at + 6
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = blob[at + 6:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    size = value_length * 2 if kind == 1 else value_length
    value = blob[pos:pos + size]
    pos = (pos + size + 3) & ~3
    children = []
    while pos < end:
        child = _version_node(blob, pos)
        children.append(child[:4])
        pos = (pos + child[4] + 3) & ~3
    return key, value, kind, children, length


def version_info(blob):
    """The version resource `blob` as (file version, product version, the
    strings of its first string table): the versions as 4-tuples from the
    fixed part, the strings as {name: text}. Raises ValueError when it is not
    a VS_VERSIONINFO."""
    key, fixed, _, children, _ = _version_node(blob, 0)
    if key != "VS_VERSION_INFO" or len(fixed) != 52:
        raise ValueError("no VS_VERSIONINFO")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        raise ValueError("no VS_FIXEDFILEINFO")

    def quad(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    strings = {}
    for name, _, _, tables in children:
        if name == "StringFileInfo" and tables:
            for text_key, text, _, _ in tables[0][3]:
                strings[text_key] = text.decode("utf-16-le").rstrip("\0")
    return quad(file_ms, file_ls), quad(product_ms, product_ls), strings
