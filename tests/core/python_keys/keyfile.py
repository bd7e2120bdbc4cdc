#!/usr/bin/env python3
"""A sealed key file peer written with Python's cryptography package.

  keyfile.py seal PASSWORD PLAIN_FILE SEALED_FILE   writes salt + Fernet token of PLAIN_FILE's bytes
  keyfile.py open PASSWORD SEALED_FILE PLAIN_FILE   writes the token's plaintext

Exit status 3 when the cryptography package is missing, 1 on an invalid token.
"""
import base64
import os
import sys

try:
    from cryptography.fernet import Fernet, InvalidToken
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
except ImportError:
    sys.exit(3)


def fernet_for(password: str, salt: bytes) -> Fernet:
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000)
    return Fernet(base64.urlsafe_b64encode(kdf.derive(password.encode("utf-8"))))


def main() -> int:
    command, password, source, target = sys.argv[1:5]
    with open(source, "rb") as f:
        data = f.read()
    if command == "seal":
        salt = os.urandom(16)
        out = salt + fernet_for(password, salt).encrypt(data)
    elif command == "open":
        try:
            out = fernet_for(password, data[:16]).decrypt(data[16:])
        except InvalidToken:
            return 1
    else:
        return 2
    with open(target, "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
