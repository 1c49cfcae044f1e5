#!/usr/bin/env python3
"""Known answers of the object cipher, computed apart from any C++ of the project.

Written from the algorithm's description alone: the key is the SHA-1 of the
pass phrase with digest bytes 8..19 repeated to fill 32; the IV is 16 outputs of
a 32-bit Galois LFSR (feedback 0xD0000001, output byte = bits 0-7 XOR bits
16-23 of the new state) loaded with the seed, after one discarded output; the
block cipher runs 32 double rounds over four little-endian words; objects are
enciphered in CBC mode, the last block padded with 0x30.

Run it to print ObjectCipherVectors.h:
    python3 object_cipher_vectors.py > ObjectCipherVectors.h
"""
import hashlib
import struct

MASK = 0xFFFFFFFF
DELTA = 0x9E3779B9
IV_SEED = 0x6B3C91D7
IV_FEEDBACK = 0xD0000001
PASS_PHRASE_A = "Wm7#pLx!2vKe$9zRb"
PASS_PHRASE_B = "Yq4@nTs*8uHd%6wJc"
# Key-store slot 0 of the devices' key store (bytes 24..55 of the store).
SLOT_0 = bytes.fromhex(
    "8BA0D283D3BBDC76CE2E456B3975FD5A483E9EB1BADB24F3262B14A2E478E54A")


def derive_key(phrase):
    digest = hashlib.sha1(phrase.encode("ascii")).digest()
    return digest + digest[8:20]


def make_iv():
    state = IV_SEED

    def step():
        nonlocal state
        out = state & 1
        state = (state >> 1) ^ (IV_FEEDBACK if out else 0)
        return (state & 0xFF) ^ ((state >> 16) & 0xFF)

    step()  # the first output is thrown away
    return bytes(step() for _ in range(16))


def rotl(w, n):
    n &= 31
    return ((w << n) | (w >> (32 - n))) & MASK if n else w


def encipher_block(block, key):
    k = struct.unpack("<8I", key)
    x = list(struct.unpack("<4I", block))
    x = [(x[i] + k[i]) & MASK for i in range(4)]
    s = 0
    for _ in range(32):
        x1, x3 = x[1], x[3]
        x[0] = (x[0] + ((((rotl(k[4 + (s & 3)], x1 & 31) + ((x1 << 4) & MASK)) & MASK)
                         ^ ((x3 + s) & MASK)
                         ^ ((rotl(k[s & 3], (x1 >> 27) & 31) + (x1 >> 5)) & MASK)))) & MASK
        s = (s + DELTA) & MASK
        j = (s >> 11) & 3
        x[2] = (x[2] + ((((rotl(k[4 + j], x3 & 31) + ((x3 << 4) & MASK)) & MASK)
                         ^ ((x1 + s) & MASK)
                         ^ ((rotl(k[j], (x3 >> 27) & 31) + (x3 >> 5)) & MASK)))) & MASK
        x = [x[1], x[2], x[3], x[0]]
    return struct.pack("<4I", x[0] ^ k[4], x[1] ^ k[5], x[2] ^ k[6], x[3] ^ k[7])


def encipher_cbc(data, key):
    padded = data + b"\x30" * (-len(data) % 16)
    chain = make_iv()
    out = b""
    for i in range(0, len(padded), 16):
        block = bytes(a ^ b for a, b in zip(padded[i:i + 16], chain))
        chain = encipher_block(block, key)
        out += chain
    return out


def c_bytes(data):
    rows = []
    for i in range(0, len(data), 12):
        rows.append("    " + " ".join("0x%02X," % b for b in data[i:i + 12]))
    return "{\n" + "\n".join(rows) + "\n}"


def main():
    key_a = derive_key(PASS_PHRASE_A)
    key_b = derive_key(PASS_PHRASE_B)
    block_plain = bytes(range(16))
    object_plain = b"twenty byte object!!"  # 20 bytes: one whole block and four of the next
    long_plain = bytes((i * 37 + 11) & 0xFF for i in range(48))
    print("// Known answers of the object cipher, made by object_cipher_vectors.py in this")
    print("// folder from the algorithm's description, without any of the project's C++.")
    print("// Regenerate: python3 object_cipher_vectors.py > ObjectCipherVectors.h")
    print("#pragma once\n")
    print("#include <cstdint>\n")
    print("namespace object_cipher_vectors {\n")
    items = [
        ("kPassPhraseA", None, PASS_PHRASE_A),
        ("kPassPhraseB", None, PASS_PHRASE_B),
    ]
    for name, _, text in items:
        print('inline constexpr char %s[] = "%s";' % (name, text))
    print("inline constexpr uint32_t kIvSeed = 0x%08X;\n" % IV_SEED)
    arrays = [
        ("kKeyA", key_a, "DeriveKey(pass phrase A): types 0xE3 and 0xE0"),
        ("kKeyB", key_b, "DeriveKey(pass phrase B): types 0x02 and 0x06"),
        ("kSlot0", SLOT_0, "key-store slot 0: type 0x07"),
        ("kIv", make_iv(), "the IV, after one discarded LFSR output"),
        ("kBlockPlain", block_plain, "one block ..."),
        ("kBlockUnderKeyA", encipher_block(block_plain, key_a), "... enciphered with kKeyA"),
        ("kBlockUnderSlot0", encipher_block(block_plain, SLOT_0), "... and with kSlot0"),
        ("kObjectPlain", object_plain, "a 20-byte object ..."),
        ("kObjectUnderKeyA", encipher_cbc(object_plain, key_a),
         "... enciphered as type 0xE3 (CBC, padded with 0x30 to 32 bytes)"),
        ("kLongPlain", long_plain, "three whole blocks ..."),
        ("kLongUnderSlot0", encipher_cbc(long_plain, SLOT_0), "... enciphered as type 0x07"),
    ]
    for name, data, note in arrays:
        print("// %s" % note)
        print("inline constexpr uint8_t %s[%d] = %s;" % (name, len(data), c_bytes(data)))
    print("\n}  // namespace object_cipher_vectors")


if __name__ == "__main__":
    main()
