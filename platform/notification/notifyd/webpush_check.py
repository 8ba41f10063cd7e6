#!/usr/bin/env python3
"""The Web Push tests' user agent, on python3-cryptography alone (none of the sender's code).

  webpush_check.py subscribe
      prints {"p256dh", "auth", "private"} (base64url): a new subscription's keys.
  webpush_check.py open PRIVATE AUTH BODY_FILE AUTHORIZATION VAPID_PUBLIC ORIGIN NOW
      decrypts the aes128gcm body (RFC 8291) with the subscription's private key, checks the
      "vapid t=JWT, k=KEY" value (RFC 8292): KEY is VAPID_PUBLIC, the ES256 signature verifies
      with it, aud is ORIGIN, exp lies within 24 hours of NOW, sub is a mailto: or https: URL;
      prints the plaintext. Exits 1 with the reason on stderr when anything is wrong.
"""
import base64
import json
import os
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def mac(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def fail(why):
    sys.stderr.write(why + "\n")
    sys.exit(1)


def subscribe():
    key = ec.generate_private_key(ec.SECP256R1())
    point = key.public_key().public_bytes(serialization.Encoding.X962,
                                          serialization.PublicFormat.UncompressedPoint)
    scalar = key.private_numbers().private_value.to_bytes(32, "big")
    print(json.dumps({"p256dh": b64(point), "auth": b64(os.urandom(16)), "private": b64(scalar)}))


def decrypt(private, auth, body):
    if len(body) < 86:
        fail("body too short")
    salt, rs, idlen = body[:16], int.from_bytes(body[16:20], "big"), body[20]
    if idlen != 65:
        fail("key id length %d" % idlen)
    sender = body[21:86]
    record = body[86:]
    if rs != 4096 or len(body) > 4096:
        fail("record size %d, body %d bytes" % (rs, len(body)))
    ua = ec.derive_private_key(int.from_bytes(private, "big"), ec.SECP256R1())
    ua_public = ua.public_key().public_bytes(serialization.Encoding.X962,
                                             serialization.PublicFormat.UncompressedPoint)
    secret = ua.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(
        ec.SECP256R1(), sender))
    ikm = mac(mac(auth, secret), b"WebPush: info\x00" + ua_public + sender + b"\x01")
    prk = mac(salt, ikm)
    cek = mac(prk, b"Content-Encoding: aes128gcm\x00\x01")[:16]
    nonce = mac(prk, b"Content-Encoding: nonce\x00\x01")[:12]
    plain = AESGCM(cek).decrypt(nonce, record, None).rstrip(b"\x00")
    if not plain.endswith(b"\x02"):
        fail("no last-record delimiter")
    return plain[:-1]


def check_vapid(authorization, vapid_public, origin, now):
    if not authorization.startswith("vapid t=") or ", k=" not in authorization:
        fail("not a vapid authorization: " + authorization)
    token, key = authorization[len("vapid t="):].split(", k=", 1)
    if key != vapid_public:
        fail("k is not the VAPID public key")
    head, claims, signature = token.split(".")
    if json.loads(unb64(head)) != {"typ": "JWT", "alg": "ES256"}:
        fail("header " + unb64(head).decode())
    raw = unb64(signature)
    if len(raw) != 64:
        fail("signature of %d bytes" % len(raw))
    public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), unb64(key))
    try:
        public.verify(encode_dss_signature(int.from_bytes(raw[:32], "big"),
                                           int.from_bytes(raw[32:], "big")),
                      (head + "." + claims).encode(), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        fail("the signature does not verify")
    claims = json.loads(unb64(claims))
    if claims.get("aud") != origin:
        fail("aud %r" % claims.get("aud"))
    exp = claims.get("exp")
    if not isinstance(exp, int) or not now < exp <= now + 24 * 3600 + 5:
        fail("exp %r at %d" % (exp, now))
    sub = claims.get("sub")
    if not isinstance(sub, str) or not sub.startswith(("mailto:", "https:")):
        fail("sub %r" % sub)


def main():
    if sys.argv[1:] == ["subscribe"]:
        subscribe()
        return
    if len(sys.argv) != 9 or sys.argv[1] != "open":
        fail(__doc__)
    private, auth, body_file, authorization, vapid_public, origin, now = sys.argv[2:]
    check_vapid(authorization, vapid_public, origin, int(now))
    with open(body_file, "rb") as body:
        plain = decrypt(unb64(private), unb64(auth), body.read())
    sys.stdout.write(plain.decode("utf-8"))


main()
