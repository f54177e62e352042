"""The smallest MCP server the call benchmark can talk to.

It answers "initialize", and every "tools/call" with one fixed result, so
its own cost per call is a substring search and a write. With the argument
"raw" it answers every line with that same result line (id 1) without
looking at it: the pipe ping-pong baseline, with the same bytes both ways.
"""
import json
import sys

RESULT = '"result":{"content":[{"type":"text","text":"' + "x" * 100 + '"}]}}\n'
raw = len(sys.argv) > 1 and sys.argv[1] == "raw"
out = sys.stdout
for line in sys.stdin:
    if raw:
        out.write('{"jsonrpc":"2.0","id":1,' + RESULT)
        out.flush()
        continue
    if '"tools/call"' in line:
        start = line.index('"id":') + 5
        end = line.index(",", start)
        out.write('{"jsonrpc":"2.0","id":' + line[start:end] + "," + RESULT)
        out.flush()
        continue
    message = json.loads(line)
    if message.get("method") == "initialize":
        result = {"protocolVersion": "2025-11-25", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "echo", "version": "1"}}
        out.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
        out.flush()
