# The build-id note's digests, checked against Python's hashlib over the file
# with the descriptor zeroed.

VERIFY = r'''
import hashlib, sys
path, pos, style = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = bytearray(open(path, "rb").read())
namesz, descsz, kind = (int.from_bytes(data[pos + i:pos + i + 4], "little") for i in (0, 4, 8))
assert (namesz, kind) == (4, 3), (namesz, kind)
assert data[pos + 12:pos + 16] == b"GNU\0"
desc = bytes(data[pos + 16:pos + 16 + descsz])
data[pos + 16:pos + 16 + descsz] = bytes(descsz)
want = hashlib.new(style, bytes(data)).digest()
assert desc == want, (desc.hex(), want.hex())
print("ok", descsz)
'''

MAKE = ("python3 -c \"import sys; open('img', 'wb').write(bytes((i * 37 + {seed}) % 256 "
        "for i in range({size})))\"")

CASES = []
for style, descsz in (("md5", 16), ("sha1", 20)):
    for seed, size, section, offset in ((1, 4096, 0x200, 0x14), (7, 100, 0x10, 0), (3, 70000, 0x1000, 0x40)):
        CASES.append({
            "name": f"build-id {style} digest of a {size}-byte file",
            "files": {"verify.py": VERIFY},
            "setup": [MAKE.format(seed=seed, size=size),
                      f"%tools/buildid_stamp img {section} {offset} {style}"],
            "checks": [(f"python3 verify.py img {section + offset} {style}",
                        {"stdout": f"ok {descsz}\n"})],
        })

CASES += [
    {
        "name": "build-id hex style bytes",
        "setup": [MAKE.format(seed=0, size=64), "%tools/buildid_stamp img 16 0 0x0123-45:67"],
        "checks": [("python3 -c \"d = open('img', 'rb').read(); print(d[16:36].hex())\"",
                    {"stdout": "040000000400000003000000474e550001234567\n"})],
    },
]
