# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

import logging
import sys

import vantoril

logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s", stream=sys.stderr)
vantoril.set_output("log")  # the probe's lines go to the logger named vantoril, at INFO

host, port = sys.argv[1], int(sys.argv[2])
with vantoril.connect(host, port, timeout=2.0) as connection:
    connection.send(b"ping")
    print("echoed:", connection.receive_exactly(4).decode())
