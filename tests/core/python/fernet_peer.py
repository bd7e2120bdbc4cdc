#!/usr/bin/env python3
"""Python's Fernet (the cryptography package) as a peer for our tokens and sealed key files.

Runs one or more commands, separated by "+" arguments, in one process (Python starts slowly),
and prints one line per command: "ok", or "InvalidToken" when Fernet refuses the token. Every
input and output goes through files so that arbitrary bytes pass unchanged:

  encrypt KEYFILE PLAINFILE TIME OUTFILE      token of PLAINFILE stamped with TIME
  decrypt KEYFILE TOKENFILE OUTFILE           its plaintext
  seal    PASSWORDFILE PLAINFILE OUTFILE      16-byte salt + token, keyed by PBKDF2 as key files are
  unseal  PASSWORDFILE SEALEDFILE OUTFILE     the plaintext of such a file
  probe                                       nothing: Python and the package are there

Exit status 77 when the cryptography package is missing, so the caller can skip.
"""
import base64
import os
import sys

try:
    from cryptography.fernet import Fernet, InvalidToken
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
except ImportError:
    sys.exit(77)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def sealing_key(password, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000)
    return base64.urlsafe_b64encode(kdf.derive(password))


def run(command, args):
    if command == "probe":
        return
    if command == "encrypt":
        key, plain, time, out = args
        write(out, Fernet(read(key)).encrypt_at_time(read(plain), int(time)))
    elif command == "decrypt":
        key, token, out = args
        write(out, Fernet(read(key)).decrypt(read(token)))
    elif command == "seal":
        password, plain, out = args
        salt = os.urandom(16)
        write(out, salt + Fernet(sealing_key(read(password), salt)).encrypt(read(plain)))
    elif command == "unseal":
        password, sealed, out = args
        data = read(sealed)
        write(out, Fernet(sealing_key(read(password), data[:16])).decrypt(data[16:]))
    else:
        raise SystemExit("unknown command " + command)


def main(argv):
    commands = [[]]
    for arg in argv[1:]:
        if arg == "+":
            commands.append([])
        else:
            commands[-1].append(arg)
    for command in commands:
        try:
            run(command[0], command[1:])
            print("ok")
        except InvalidToken:
            print("InvalidToken")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
