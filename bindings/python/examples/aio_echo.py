# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

import asyncio
import sys

import vantoril.aio


async def echo(host: str, port: int, number: int) -> bytes:
    message = f"message {number}".encode()
    async with await vantoril.aio.connect(host, port, timeout=5.0) as connection:
        await connection.send(message)
        return await connection.receive_exactly(len(message))


async def main(host: str, port: int) -> None:
    replies = await asyncio.gather(*(echo(host, port, number) for number in range(8)))
    print("echoed:", ", ".join(reply.decode() for reply in replies))


asyncio.run(main(sys.argv[1], int(sys.argv[2])))
