# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

import sys

import vantoril

host, port = sys.argv[1], int(sys.argv[2])
message = b"hello from Python"
try:
    with vantoril.connect(host, port, timeout=2.0) as connection:
        connection.send(message)
        print("echoed:", connection.receive_exactly(len(message)).decode())
except ConnectionRefusedError:
    sys.exit(f"nothing listens on {host}:{port}")
except TimeoutError:
    sys.exit("no answer within 2 s")
