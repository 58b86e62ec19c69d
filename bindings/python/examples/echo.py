"""Sends a message to an echo peer and reads it back: python3 echo.py HOST PORT

The peer is tests/support/peer.py, which wants a command line ("ECHO") first.
"""
import sys

import vantoril


def main() -> None:
    host, port = sys.argv[1], int(sys.argv[2])
    message = b"hello from Python"
    with vantoril.connect(host, port, timeout=5.0) as connection:
        connection.send(b"ECHO\n")
        connection.send(message)
        reply = connection.receive_exactly(len(message))
    print("echoed:", reply.decode())


if __name__ == "__main__":
    try:
        main()
    except vantoril.VantorilError as error:
        sys.exit(f"vantoril: {error}")
