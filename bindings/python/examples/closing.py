# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

import asyncio
import sys
import threading

import vantoril
import vantoril.aio

host, port = sys.argv[1], int(sys.argv[2])

# A receive waiting in one thread ends at once when another thread closes the connection.
connection = vantoril.connect(host, port)
ended = []


def wait_for_a_reply() -> None:
    try:
        connection.receive(100)  # the echo server sends nothing unasked
    except vantoril.ClosedError as error:
        ended.append(error)


waiting = threading.Thread(target=wait_for_a_reply)
waiting.start()
connection.close()
waiting.join()
print("thread:", type(ended[0]).__name__)


# A cancelled call (here by wait_for's time-out) raises CancelledError in its task and closes the connection.
async def main() -> None:
    async with await vantoril.aio.connect(host, port) as connection:
        try:
            await asyncio.wait_for(connection.receive(100), timeout=0.5)
        except asyncio.TimeoutError:
            print("asyncio: cancelled; still connected:", connection.connected)


asyncio.run(main())

# A receive still waiting when the main thread ends holds no exit: the binding closes the connection.
last = vantoril.connect(host, port)


def wait_at_exit() -> None:
    try:
        last.receive(100)
    except vantoril.ClosedError:
        print("exit: the waiting receive ended")


threading.Thread(target=wait_at_exit).start()
