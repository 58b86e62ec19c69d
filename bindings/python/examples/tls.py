# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

import ssl
import sys

import vantoril

host, port, certificates = sys.argv[1], int(sys.argv[2]), sys.argv[3]
context = ssl.create_default_context(cafile=certificates)
with vantoril.connect(host, port) as connection:
    with context.wrap_socket(connection.socket(), server_hostname=host) as tls:
        tls.sendall(b"hello over TLS")
        print("reply:", tls.recv(100).decode())
