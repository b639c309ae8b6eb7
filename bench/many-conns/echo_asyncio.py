"""The asyncio peer of the many-connections run: one coroutine per connection over asyncio's
streams. Serves COUNT connections, exits once all of them are closed. Prints its port first.
    echo_asyncio.py COUNT [LIMIT]"""
import asyncio
import sys

count = int(sys.argv[1])
limit = float(sys.argv[2]) if len(sys.argv) > 2 else 60


async def main():
    state = {"accepted": 0, "closed": 0}
    done = asyncio.Event()

    async def serve(reader, writer):
        state["accepted"] += 1
        try:
            while True:
                data = await reader.read(8192)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        writer.close()
        state["closed"] += 1
        if state["closed"] == count:
            done.set()

    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    try:
        await asyncio.wait_for(done.wait(), limit)
    except asyncio.TimeoutError:
        pass
    server.close()


asyncio.run(main())
