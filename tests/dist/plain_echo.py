# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""A plain echo server on 127.0.0.1 (every byte back as it comes, no command of the test peer's), and a
port that refuses connects: what a user's own echo server and a closed port are to the README examples."""
import socket
import threading


def start_echo_server():
    """The listening socket; closing it stops the server. Each connection is served by a thread of its
    own until the client closes (or a minute passes without data)."""
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(300)

    def echo(connection):
        with connection:
            connection.settimeout(60)
            try:
                while data := connection.recv(65536):
                    connection.sendall(data)
            except OSError:
                pass

    def serve():
        while True:
            try:
                connection, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=echo, args=(connection,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return server


def refusing_port():
    """A socket bound but not listening: connects to its port are refused while it stays open."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    return holder
