# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

import asyncio
import sys

import vantoril


async def main(host: str, port: int) -> None:
    with vantoril.connect(host, port) as connection:
        # A duplicate of the connection's socket, which asyncio's streams take over (and close).
        reader, writer = await asyncio.open_connection(sock=connection.socket())
        writer.write(b"one line\n")
        await writer.drain()
        print("echoed:", (await reader.readline()).decode().rstrip())
        writer.close()
        await writer.wait_closed()


asyncio.run(main(sys.argv[1], int(sys.argv[2])))
