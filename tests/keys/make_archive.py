"""Makes one backup archive for the restore tests, valid or of a hostile kind.

    python3 make_archive.py KIND KEY_FILE OUTPUT

Every archive holds the valid key of KEY_FILE as vurodoze/<id>.key, so that
a restore that refuses it can be seen to have written nothing.
"""
import gzip
import hashlib
import io
import sys
import tarfile

MAGIC = b"VZKY"
VERSION = 1


def key_file(key_id, key):
    body = MAGIC + bytes([VERSION]) + key_id + key
    return body + hashlib.blake2b(body, digest_size=32).digest()


def flip_last(data):
    return data[:-1] + bytes([data[-1] ^ 1])


def main():
    kind, key_path, output = sys.argv[1:]
    valid = open(key_path, "rb").read()
    key_id = valid[5:21]
    name = "vurodoze/" + key_id.hex() + ".key"
    other_id = bytes(reversed(key_id))
    other_name = "vurodoze/" + other_id.hex() + ".key"

    buffer = io.BytesIO()
    archive = tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT)

    def add(path, data=b"", kind_of=tarfile.REGTYPE, linkname="", size=None):
        info = tarfile.TarInfo(path)
        info.type = kind_of
        info.mode = 0o700 if kind_of == tarfile.DIRTYPE else 0o600
        info.linkname = linkname
        info.size = len(data) if size is None else size
        if kind_of in (tarfile.CHRTYPE, tarfile.BLKTYPE):
            info.devmajor, info.devminor = 1, 3
        archive.addfile(info, io.BytesIO(data) if data else None)

    add("vurodoze/", kind_of=tarfile.DIRTYPE)
    add(name, valid)
    hostile = {
        "valid": lambda: add("vurodoze/current", kind_of=tarfile.LNKTYPE, linkname=name),
        "valid_current_first": None,
        "dotdot": lambda: add("vurodoze/../escaped.key", valid),
        "absolute": lambda: add("/tmp/vurodoze/" + key_id.hex() + ".key", valid),
        "outside_folder": lambda: add("other/" + key_id.hex() + ".key", valid),
        "symlink": lambda: add("vurodoze/current", kind_of=tarfile.SYMTYPE, linkname=name),
        "hardlink_outside": lambda: add("vurodoze/current", kind_of=tarfile.LNKTYPE,
                                        linkname="etc/passwd"),
        "hardlink_key_to_key": lambda: add(other_name, kind_of=tarfile.LNKTYPE, linkname=name),
        "device": lambda: add("vurodoze/current", kind_of=tarfile.CHRTYPE),
        "fifo": lambda: add("vurodoze/current", kind_of=tarfile.FIFOTYPE),
        "oversized": lambda: add(other_name, valid + bytes(1 << 20)),
        "damaged_key": lambda: add(other_name, flip_last(key_file(other_id, bytes(32)))),
        "misnamed_key": lambda: add(other_name, valid),
        "same_id_other_bytes": lambda: add("vurodoze/current", key_file(key_id, bytes(32))),
        "extra_file": lambda: add("vurodoze/notes.txt", b"hello\n"),
        "truncated": None,
        "corrupt": None,
        "truncated_gzip": None,
    }
    if kind not in hostile:
        sys.exit("unknown kind " + kind)
    if hostile[kind] is not None:
        hostile[kind]()
    archive.close()
    data = buffer.getvalue()

    if kind == "valid_current_first":
        # As tar may write it: `current` first, the id name a link to it.
        buffer = io.BytesIO()
        archive = tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT)
        add("vurodoze/", kind_of=tarfile.DIRTYPE)
        add("vurodoze/current", valid)
        add(name, kind_of=tarfile.LNKTYPE, linkname="vurodoze/current")
        archive.close()
        data = buffer.getvalue()
    elif kind == "truncated":
        data = data[:data.index(valid) + 40]
    elif kind == "corrupt":
        # The key entry's header, garbled past its checksum.
        at = data.index(name.encode())
        data = data[:at] + bytes(200) + data[at + 200:]
    elif kind == "truncated_gzip":
        data = gzip.compress(data)[:-30]
    with open(output, "wb") as out:
        out.write(data)


main()
