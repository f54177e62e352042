"""A scripted MCP server over standard input and output, for the client's tests.

Its one argument is a JSON object describing how to behave:
  initialize   the "initialize" result (default: a 2025-11-25 answer with serverInfo)
  pages        lists of tools, one list per "tools/list" page (default: one empty page)
  fail_page    index of a page answered with a JSON-RPC error instead
  calls        tool name -> {"result": ...} | {"error": {...}} | {"exit": true}
               | {"wait_for": path} (answers once the file exists); other
               tools echo their arguments as one text block
  record       a file to which every message received is appended, one per line
  pid_file     a file to which the server writes its process id at start
"""
import json
import os
import sys
import threading
import time

config = json.loads(sys.argv[1])
out_lock = threading.Lock()

DEFAULT_INIT = {
    "protocolVersion": "2025-11-25",
    "capabilities": {"tools": {}},
    "serverInfo": {"name": "fake", "version": "9.9.9"},
}


def send(message):
    with out_lock:
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()


def answer(msg_id, result):
    send({"jsonrpc": "2.0", "id": msg_id, "result": result})


def fail(msg_id, code, message):
    send({"jsonrpc": "2.0", "id": msg_id, "error": {"code": code, "message": message}})


def record(message):
    path = config.get("record")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(message) + "\n")


def list_tools(msg_id, params):
    pages = config.get("pages", [[]])
    cursor = (params or {}).get("cursor")
    index = int(cursor) if cursor else 0
    if index == config.get("fail_page"):
        fail(msg_id, -32603, "page %d is broken" % index)
        return
    result = {"tools": pages[index]}
    if index + 1 < len(pages):
        result["nextCursor"] = str(index + 1)
    answer(msg_id, result)


def call_tool(msg_id, params):
    name = params["name"]
    spec = config.get("calls", {}).get(name)
    if spec is None:
        answer(msg_id, {"content": [{"type": "text", "text": json.dumps(params.get("arguments"))}]})
        return
    if spec.get("exit"):
        os._exit(0)
    if "wait_for" in spec:
        while not os.path.exists(spec["wait_for"]):
            time.sleep(0.01)
    if "error" in spec:
        send({"jsonrpc": "2.0", "id": msg_id, "error": spec["error"]})
    else:
        answer(msg_id, spec["result"])


def handle(message):
    method = message.get("method")
    msg_id = message.get("id")
    if method == "initialize":
        answer(msg_id, config.get("initialize", DEFAULT_INIT))
    elif method == "tools/list":
        list_tools(msg_id, message.get("params"))
    elif method == "tools/call":
        call_tool(msg_id, message["params"])
    else:
        fail(msg_id, -32601, "Method not found")


def main():
    if "pid_file" in config:
        with open(config["pid_file"], "w") as f:
            f.write(str(os.getpid()))
    for line in sys.stdin:
        message = json.loads(line)
        record(message)
        if "method" in message and "id" in message:
            # Each request on its own thread, so a slow one holds up nothing.
            threading.Thread(target=handle, args=(message,), daemon=True).start()


main()
