"""The wire record for the project's Python tools (whole-server fuzzer, soak).

The command codes are read from protocol/command_codes.h, so these tools
follow the server's own definitions instead of keeping a copy.
"""

import os
import re
import socket
import struct

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_CODES_HEADER = os.path.join(_ROOT, "protocol", "command_codes.h")

SIGNATURE = b"ZELQUAMORINE"
HEADER = 32
RECORD = 100
MAX_FIELDS = 13


def _read_codes(path):
    codes = {}
    with open(path) as f:
        for name, value in re.findall(r"constexpr uint32_t (\w+) = (0x[0-9A-Fa-f]+);", f.read()):
            codes[name] = int(value, 16)
    return codes


CODES_BY_NAME = _read_codes(_CODES_HEADER)
CODE_NAMES = {value: name for name, value in CODES_BY_NAME.items()}
globals().update(CODES_BY_NAME)  # REQ_AUTH, ..., MSG_TALK


def message(code, param=0, fields=()):
    """A record with its fields, exactly its wire length."""
    fields = [f.encode() if isinstance(f, str) else bytes(f) for f in fields]
    lengths = bytes(len(f) for f in fields) + bytes(MAX_FIELDS - len(fields))
    return (SIGNATURE + struct.pack("<I", code) + bytes([param & 0xFF, len(fields)]) + lengths +
            b"\0" + b"".join(fields))


def password_of(member):
    return "pw-" + member


def login(member, password=None):
    return message(REQ_AUTH, 0, [member, password if password is not None else password_of(member)])  # noqa: F821


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
