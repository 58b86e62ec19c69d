"""Sends a line to an echo peer and reads it back: python3 echo.py HOST PORT"""
import sys

import vantoril


def main() -> None:
    host, port = sys.argv[1], int(sys.argv[2])
    message = b"ECHO\nhello from Python\n"
    with vantoril.connect(host, port, timeout=5.0) as connection:
        connection.send(message)
        # The peer echoes all of it, its own command line included.
        reply = connection.receive_exactly(len(message))
    print("echoed:", reply[5:].decode().strip())


if __name__ == "__main__":
    try:
        main()
    except vantoril.VantorilError as error:
        sys.exit(f"vantoril: {error} (code {error.errno})")
