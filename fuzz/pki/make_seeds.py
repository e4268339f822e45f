#!/usr/bin/env python3
"""Makes the fuzz-only PKI and the signed seeds that reach every chain and leaf rule.

    fuzz/pki/make_seeds.py        (from anywhere; writes into the tree, run once, outputs committed)

Python's standard library only: P-256 ECDSA and DER are written out here, so that every byte of a
seed is chosen (strict DER, the extensions as the development PKI writes them) and the output is
the same on every run. The keys are derived from fixed labels and the nonces from the key and the
message: these are test data, not secrets, trusted by nothing but the fuzz targets.

What it writes:
  fuzz/pki/{root,intermediate,team}.{crt,key}   the fuzz PKI (PEM)
  fuzz/pki/anchors.pem                          the anchors of the cms and signature targets
  fuzz/corpus/cms/*.der                         CMS signatures of the cms target's code directory
  fuzz/corpus/certificate/fuzz-*.der            certificates in each form the parser reads
  fuzz/corpus/signature/*.elf                   signed ELF files with program headers
"""

import base64
import hashlib
import hmac
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FUZZ = os.path.dirname(HERE)

# --- P-256 -------------------------------------------------------------------------------------

P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
A = P - 3
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)


def point_add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    if p1[0] == p2[0] and (p1[1] + p2[1]) % P == 0:
        return None
    if p1 == p2:
        slope = (3 * p1[0] * p1[0] + A) * pow(2 * p1[1], -1, P) % P
    else:
        slope = (p2[1] - p1[1]) * pow(p2[0] - p1[0], -1, P) % P
    x = (slope * slope - p1[0] - p2[0]) % P
    return x, (slope * (p1[0] - x) - p1[1]) % P


def point_mul(k, point):
    result = None
    while k:
        if k & 1:
            result = point_add(result, point)
        point = point_add(point, point)
        k >>= 1
    return result


class Key:
    """A P-256 key derived from a label: the same label, the same key, on every run."""

    def __init__(self, label):
        self.d = int.from_bytes(hashlib.sha256(b"tavlen fuzz key " + label.encode()).digest(),
                                "big") % (N - 1) + 1
        x, y = point_mul(self.d, G)
        self.public = b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")

    def sign(self, message):
        e = int.from_bytes(hashlib.sha256(message).digest(), "big")
        secret = self.d.to_bytes(32, "big")
        for counter in range(1000):
            k = int.from_bytes(hmac.new(secret, message + bytes([counter]), "sha256").digest(),
                               "big") % (N - 1) + 1
            r = point_mul(k, G)[0] % N
            s = pow(k, -1, N) * (e + r * self.d) % N
            if r and s:
                return seq(integer(r), integer(s))
        raise RuntimeError("no signature")

    def pem(self):
        sec1 = seq(integer(1), octets(self.d.to_bytes(32, "big")),
                   tlv(0xA0, oid(P256)), tlv(0xA1, bits(self.public)))
        return pem_block("EC PRIVATE KEY", sec1)


# --- DER ---------------------------------------------------------------------------------------

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def seq(*parts):
    return tlv(0x30, b"".join(parts))


def set_of(*parts):
    return tlv(0x31, b"".join(sorted(parts)))  # DER sorts a SET OF by its encodings


def integer(value):
    return tlv(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big"))


def octets(content):
    return tlv(0x04, content)


def bits(content):
    return tlv(0x03, b"\x00" + content)


def oid(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    body = bytearray()
    for arc in [40 * arcs[0] + arcs[1]] + arcs[2:]:
        group = [arc & 0x7F]
        arc >>= 7
        while arc:
            group.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(reversed(group))
    return tlv(0x06, bytes(body))


def time_of(text):
    """UTCTime before 2050, GeneralizedTime from then on, as RFC 5280 has it."""
    if int(text[:4]) < 2050:
        return tlv(0x17, text[2:].encode())
    return tlv(0x18, text.encode())


def pem_block(kind, der):
    body = base64.b64encode(der).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (kind, "\n".join(lines), kind)


EC_PUBLIC_KEY = "1.2.840.10045.2.1"
P256 = "1.2.840.10045.3.1.7"
ECDSA_SHA256 = "1.2.840.10045.4.3.2"
SHA256 = "2.16.840.1.101.3.4.2.1"
CN, OU, O = "2.5.4.3", "2.5.4.11", "2.5.4.10"
BASIC_CONSTRAINTS, KEY_USAGE, EXT_KEY_USAGE = "2.5.29.19", "2.5.29.15", "2.5.29.37"
SUBJECT_KEY_ID, AUTHORITY_KEY_ID = "2.5.29.14", "2.5.29.35"
CODE_SIGNING, SERVER_AUTH = "1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.1"
DEVELOPER_ID_INTERMEDIATE = "1.2.840.113635.100.6.2.6"
DEVELOPER_ID_LEAF = "1.2.840.113635.100.6.1.13"
UNKNOWN_CRITICAL = "1.3.6.1.4.1.57264.99.1"  # an extension nobody understands
SIGNED_DATA, DATA = "1.2.840.113549.1.7.2", "1.2.840.113549.1.7.1"
CONTENT_TYPE, SIGNING_TIME, MESSAGE_DIGEST = ("1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5",
                                              "1.2.840.113549.1.9.4")

# String forms of a name's values: UTF8String, PrintableString, T61String (Latin-1), IA5String,
# BMPString.
UTF8, PRINTABLE, T61, IA5, BMP = 0x0C, 0x13, 0x14, 0x16, 0x1E


def name(*entries):
    """A Name from (type, text) or (type, text, string tag), one entry a set, in order."""
    rdns = []
    for entry in entries:
        kind, text = entry[0], entry[1]
        tag = entry[2] if len(entry) > 2 else UTF8
        value = {UTF8: text.encode(), PRINTABLE: text.encode(), IA5: text.encode(),
                 T61: text.encode("latin-1"), BMP: text.encode("utf-16-be")}[tag]
        rdns.append(set_of(seq(oid(kind), tlv(tag, value))))
    return seq(*rdns)


def extension(kind, value, critical=False):
    return seq(oid(kind), tlv(0x01, b"\xff") if critical else b"", octets(value))


# Key usage as a DER named bit list: trailing zero bits left out.
KU_DIGITAL_SIGNATURE = tlv(0x03, b"\x07\x80")
KU_CERT_SIGN_CRL_SIGN = tlv(0x03, b"\x01\x06")
KU_CERT_SIGN = tlv(0x03, b"\x02\x04")


class Cert:
    def __init__(self, key, subject, issuer=None, serial=1, valid=("20250101000000Z",
                 "20491231235959Z"), ca=False, path_length=None, key_usage="default",
                 eku=(CODE_SIGNING,), markers=(), extra=(), basic_constraints=True):
        self.key = key
        self.subject = subject
        self.serial = serial
        self.ski = hashlib.sha1(key.public).digest()  # as OpenSSL's "hash" method makes it
        signer = issuer or self
        self.issuer_name = signer.subject
        exts = []
        if basic_constraints:
            bc = b""
            if ca:
                bc += tlv(0x01, b"\xff")
            if path_length is not None:
                bc += integer(path_length)
            exts.append(extension(BASIC_CONSTRAINTS, seq(bc), critical=True))
        if key_usage == "default":
            key_usage = KU_CERT_SIGN_CRL_SIGN if ca else KU_DIGITAL_SIGNATURE
        if key_usage is not None:
            exts.append(extension(KEY_USAGE, key_usage, critical=True))
        exts.append(extension(SUBJECT_KEY_ID, octets(self.ski)))
        if issuer:
            exts.append(extension(AUTHORITY_KEY_ID, seq(tlv(0x80, issuer.ski))))
        if eku and not ca:
            exts.append(extension(EXT_KEY_USAGE, seq(*[oid(u) for u in eku])))
        for marker in markers:
            exts.append(extension(marker, b"\x05\x00"))
        for kind, critical in extra:
            exts.append(extension(kind, b"\x05\x00", critical))
        algorithm = seq(oid(ECDSA_SHA256))
        tbs = seq(tlv(0xA0, integer(2)), integer(serial), algorithm, self.issuer_name,
                  seq(time_of(valid[0]), time_of(valid[1])), subject,
                  seq(seq(oid(EC_PUBLIC_KEY), oid(P256)), bits(key.public)),
                  tlv(0xA3, seq(*exts)))
        self.der = seq(tbs, algorithm, bits(signer.key.sign(tbs)))

    def pem(self):
        return pem_block("CERTIFICATE", self.der)


def team_name(team, cn=None, *more):
    return name((CN, cn or "Fuzz Developer ID Application (%s)" % team), (OU, team), *more,
                (O, "Tavlen Fuzz PKI"))


# --- CMS ---------------------------------------------------------------------------------------

def sign_cms(directory, signer, carried, by_key_id=False, twice=None):
    """ContentInfo of detached SignedData over directory, as the signing tool makes it; twice
    names an attribute (CONTENT_TYPE or MESSAGE_DIGEST) to give a second time."""
    values = {CONTENT_TYPE: set_of(oid(DATA)),
              SIGNING_TIME: set_of(time_of("20270501000000Z")),
              MESSAGE_DIGEST: set_of(octets(hashlib.sha256(directory).digest()))}
    attributes = [seq(oid(kind), value) for kind, value in values.items()]
    if twice:
        attributes.append(seq(oid(twice), values[twice]))
    content = b"".join(sorted(attributes))  # DER's order
    signed = tlv(0x31, content)  # signed as a SET, carried under [0]
    if by_key_id:
        version, sid = 3, tlv(0x80, signer.ski)
    else:
        version, sid = 1, seq(signer.issuer_name, integer(signer.serial))
    signer_info = seq(integer(version), sid, seq(oid(SHA256)), tlv(0xA0, content),
                      seq(oid(ECDSA_SHA256)), octets(signer.key.sign(signed)))
    certificates = tlv(0xA0, b"".join(sorted(c.der for c in carried)))
    signed_data = seq(integer(version), set_of(seq(oid(SHA256))), seq(oid(DATA)), certificates,
                      set_of(signer_info))
    return seq(oid(SIGNED_DATA), tlv(0xA0, signed_data))


# --- the signature format ----------------------------------------------------------------------

MARKER = b"\n#tavlen-code-signature-v1\n"
ADHOC = 0x1


def code_directory(code, identifier, team="", flags=0):
    return (b"TVCD" + struct.pack("<IIQ", 1, flags, len(code)) +
            struct.pack("<H", len(identifier)) + identifier.encode() +
            struct.pack("<H", len(team)) + team.encode() + hashlib.sha256(code).digest())


def append_signature(code, directory, cms=b""):
    info = b"TVSI" + struct.pack("<IQII", 1, len(code), len(directory), len(cms)) + bytes(16)
    return code + directory + cms + info + MARKER


def elf(segments, elf_class=2, size=None):
    """An ELF64 little-endian executable: header, program headers (type, offset, filesz), then
    padding to size."""
    header = (b"\x7fELF" + bytes([elf_class, 1, 1]) + bytes(9) +
              struct.pack("<HHIQQQIHHHHHH", 2, 0x3E, 1, 0x401000, 64, 0, 0, 64, 56,
                          len(segments), 64, 0, 0))
    table = b"".join(struct.pack("<IIQQQQQQ", kind, 5, offset, 0x400000 + offset,
                                 0x400000 + offset, filesz, filesz, 0x1000)
                     for kind, offset, filesz in segments)
    body = header + table + b"\xc3"  # ret
    return body + bytes((size or len(body)) - len(body))


# The development root that signed the first cms seed (team-signature.der), whose key is gone.
DEVELOPMENT_ROOT = """-----BEGIN CERTIFICATE-----
MIIBvjCCAWSgAwIBAgIQE/6xxa3dU0h3WTGQ1UnODTAKBggqhkjOPQQDAjA/MSAw
HgYDVQQDDBdUYXZsZW4gRGV2ZWxvcG1lbnQgUm9vdDEbMBkGA1UECgwSVGF2bGVu
IERldmVsb3BtZW50MB4XDTI2MTIxNzAxNDkyN1oXDTM2MTIxNDAyNDkyN1owPzEg
MB4GA1UEAwwXVGF2bGVuIERldmVsb3BtZW50IFJvb3QxGzAZBgNVBAoMElRhdmxl
biBEZXZlbG9wbWVudDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABJ1Rj39ILcU9
vPkh7KBKi9cdWrMlHL7+H8Dz81uwckoPCORUPG5HHfhM7uJH9EyZwyS8p51UNfJN
wZptUUgKgEKjQjBAMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgEGMB0G
A1UdDgQWBBQc+/lbx+8RZHfZxvrZqOzOyp4Y8TAKBggqhkjOPQQDAgNIADBFAiAb
JVM+k49nwG3Prl3cwCztHW6XW4FCGGLgmS7jjnNNHAIhAMkdfiBbFhasXixLSF1E
iUIegOGvpeydT2nIQsapvkMW
-----END CERTIFICATE-----
"""

# --- what is written ---------------------------------------------------------------------------

def write(path, data):
    full = os.path.join(FUZZ, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


# The code directory the cms target checks every signature against (kDirectory in cms_fuzz.cc).
CMS_DIRECTORY = bytes.fromhex(
    "54564344" "01000000" "00000000" "0f00000000000000" "0600" "7461766c656e" "0a00"
    "5445414d303030303031" "02e1c1ce0eb426cb786dcc2e22988e958ea23f15dbfd9eae58eedd426201f441")


def main():
    TEAM = "TEAM000001"
    root_key, inter_key, team_key = Key("root"), Key("intermediate"), Key("team")
    root = Cert(root_key, name((CN, "Tavlen Fuzz Root"), (O, "Tavlen Fuzz PKI")), ca=True,
                valid=("20250101000000Z", "20600101000000Z"))
    inter = Cert(inter_key, name((CN, "Tavlen Fuzz Developer ID Authority"),
                                 (O, "Tavlen Fuzz PKI")), root, serial=2, ca=True, path_length=0,
                 markers=(DEVELOPER_ID_INTERMEDIATE,))
    team = Cert(team_key, team_name(TEAM), inter, serial=3, markers=(DEVELOPER_ID_LEAF,))
    for label, cert, key in (("root", root, root_key), ("intermediate", inter, inter_key),
                             ("team", team, team_key)):
        write("pki/%s.crt" % label, cert.pem())
        write("pki/%s.key" % label, key.pem())
    # The fuzz intermediate is there too: a certificate in the anchors that is no root must
    # anchor nothing.
    write("pki/anchors.pem", DEVELOPMENT_ROOT + root.pem() + inter.pem())

    directory = CMS_DIRECTORY

    def leaf(label, subject=None, issuer=inter, **kw):
        return Cert(Key(label), subject or team_name(TEAM), issuer,
                    serial=int.from_bytes(hashlib.sha256(label.encode()).digest()[:8], "big"),
                    markers=(DEVELOPER_ID_LEAF,), **kw)

    def ca(label, issuer=root, **kw):
        return Cert(Key(label), name((CN, "Tavlen Fuzz " + label), (O, "Tavlen Fuzz PKI")),
                    issuer, serial=int.from_bytes(hashlib.sha256(label.encode()).digest()[:8],
                                                  "big"), ca=True, **kw)

    seeds = {}
    seeds["valid-chain"] = sign_cms(directory, team, [team, inter])
    seeds["refused-signer-by-key-id"] = sign_cms(directory, team, [team, inter], by_key_id=True)
    # String forms a name may take elsewhere, but not in what we sign: refused as they are read.
    t61 = Cert(Key("T61 CA"), name((CN, "Autorit\u00e9 de test", T61), (O, "Tavlen Fuzz PKI", IA5)),
               root, serial=10, ca=True)
    forms = leaf("name forms", name((CN, "Fuzz Developer", PRINTABLE), (OU, TEAM, BMP),
                                    (O, "Tavlen Fuzz PKI", IA5)), t61, key_usage=None)
    seeds["refused-name-forms"] = sign_cms(directory, forms, [forms, t61])
    others = [leaf("carried %d" % i, team_name("TEAM%06d" % (100 + i))) for i in range(14)]
    seeds["valid-16-carried"] = sign_cms(directory, team, [team, inter] + others)
    seeds["refused-17-carried"] = sign_cms(directory, team, [team, inter] + others +
                                           [leaf("carried 14", team_name("TEAM000114"))])
    seeds["refused-leaf-expired"] = sign_cms(
        directory, l := leaf("expired", valid=("20250101000000Z", "20270101000000Z")), [l, inter])
    seeds["refused-leaf-not-yet-valid"] = sign_cms(
        directory, l := leaf("not yet", valid=("20280101000000Z", "20491231235959Z")), [l, inter])
    seeds["refused-unknown-critical-extension"] = sign_cms(
        directory, l := leaf("critical", extra=((UNKNOWN_CRITICAL, True),)), [l, inter])
    no_cert_sign = ca("CA without keyCertSign", key_usage=KU_DIGITAL_SIGNATURE)
    no_key_usage = ca("CA without key usage", key_usage=None)
    seeds["valid-ca-without-key-usage"] = sign_cms(
        directory, l := leaf("under no key usage", issuer=no_key_usage), [l, no_key_usage])
    seeds["refused-two-content-types"] = sign_cms(directory, team, [team, inter],
                                                  twice=CONTENT_TYPE)
    seeds["refused-two-message-digests"] = sign_cms(directory, team, [team, inter],
                                                    twice=MESSAGE_DIGEST)
    seeds["refused-ca-without-cert-sign"] = sign_cms(
        directory, l := leaf("under no cert sign", issuer=no_cert_sign), [l, no_cert_sign])
    not_ca = Cert(Key("not a CA"), name((CN, "Tavlen Fuzz not a CA"), (O, "Tavlen Fuzz PKI")),
                  root, serial=20, ca=False, key_usage=KU_CERT_SIGN, eku=())
    seeds["refused-issuer-not-ca"] = sign_cms(
        directory, l := leaf("under not a CA", issuer=not_ca), [l, not_ca])
    top = ca("path length 0", path_length=0)
    below = ca("below path length 0", issuer=top)
    seeds["refused-path-length-exceeded"] = sign_cms(
        directory, l := leaf("under path length", issuer=below), [l, below, top])
    seeds["refused-no-extended-key-usage"] = sign_cms(
        directory, l := leaf("no eku", eku=()), [l, inter])
    seeds["refused-server-auth-only"] = sign_cms(
        directory, l := leaf("server auth", eku=(SERVER_AUTH,)), [l, inter])
    seeds["refused-no-digital-signature"] = sign_cms(
        directory, l := leaf("cert sign leaf", key_usage=KU_CERT_SIGN), [l, inter])
    seeds["refused-wrong-team"] = sign_cms(
        directory, l := leaf("other team", team_name("TEAM000002")), [l, inter])
    seeds["refused-two-teams"] = sign_cms(
        directory, l := leaf("two teams", team_name(TEAM, None, (OU, "TEAM000002"))), [l, inter])
    links = [root]
    for i in range(7):
        links.append(ca("link %d" % i, issuer=links[-1]))
    seeds["refused-chain-too-long"] = sign_cms(
        directory, l := leaf("at the end", issuer=links[-1]), [l] + links[1:])
    stranger = Cert(Key("stranger"), name((CN, "Stranger Root")), ca=True)
    seeds["refused-unknown-issuer"] = sign_cms(
        directory, l := leaf("stranger's", issuer=stranger), [l])
    seeds["refused-signer-is-the-root"] = sign_cms(directory, root, [root])
    for label, der in seeds.items():
        write("corpus/cms/%s.der" % label, der)

    write("corpus/certificate/fuzz-root-generalized-time.der", root.der)
    write("corpus/certificate/fuzz-name-forms.der", forms.der)
    write("corpus/certificate/fuzz-t61-ca.der", t61.der)
    write("corpus/certificate/fuzz-path-length.der", top.der)
    write("corpus/certificate/fuzz-unknown-critical.der",
          leaf("critical", extra=((UNKNOWN_CRITICAL, True),)).der)

    # Signed ELF files: the program-header check runs before the code's hash, so a mutated
    # header still meets it.
    program = elf([(1, 0, 0x1B0), (4, 0x120, 0x20), (1, 0x100, 0xB0)], size=0x1B0)
    write("corpus/signature/elf-adhoc.elf",
          append_signature(program, code_directory(program, "elf", flags=ADHOC)))
    named = elf([(1, 0, 0xC0), (6, 64, 112)], size=0xC0)
    write("corpus/signature/elf-adhoc-names-team.elf",
          append_signature(named, code_directory(named, "elf", TEAM, flags=ADHOC)))
    outside = elf([(1, 0, 0x4000)], size=0x100)
    write("corpus/signature/elf-segment-outside.elf",
          append_signature(outside, code_directory(outside, "elf", flags=ADHOC)))
    thirty_two = elf([(1, 0, 0x80)], elf_class=1, size=0x80)
    write("corpus/signature/elf-32-bit.elf",
          append_signature(thirty_two, code_directory(thirty_two, "elf", flags=ADHOC)))
    short = elf([])[:20]
    write("corpus/signature/elf-header-cut-short.elf",
          append_signature(short, code_directory(short, "elf", flags=ADHOC)))
    bare = elf([])
    write("corpus/signature/elf-no-program-headers.elf",
          append_signature(bare, code_directory(bare, "elf", flags=ADHOC)))
    write("corpus/signature/tiny-code",
          append_signature(b"ab", code_directory(b"ab", "tiny", flags=ADHOC)))
    # Code directories the decoder refuses: cut inside each field, of another version, without
    # an identifier.
    cut = code_directory(b"ab", "tiny", TEAM)
    for label, directory in (("cut-in-magic", cut[:2]), ("cut-in-version", cut[:6]),
                             ("cut-in-flags", cut[:10]), ("cut-in-code-limit", cut[:14]),
                             ("cut-in-team", cut[:34]), ("version-2", cut[:4] + b"\x02" + cut[5:]),
                             ("no-identifier", code_directory(b"ab", "", TEAM))):
        write("corpus/signature/directory-%s" % label, append_signature(b"ab", directory))
    team_dir = code_directory(program, "elf", TEAM)
    write("corpus/signature/elf-team.elf",
          append_signature(program, team_dir, sign_cms(team_dir, team, [team, inter])))
    # More than the first read of a file's end (8 KiB) holds: the reader must read again.
    big = leaf("carried wide", team_name("TEAM000199", "Fuzz " + "W" * 600))
    wide = sign_cms(team_dir, team, [team, inter, big] + others[:13])
    assert len(wide) > 8192
    write("corpus/signature/elf-team-signature-over-8k.elf",
          append_signature(program, team_dir, wide))


if __name__ == "__main__":
    main()
