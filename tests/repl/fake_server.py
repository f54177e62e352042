#!/usr/bin/env python3
"""A loopback stand-in for `kestrune serve`'s chat side, answering by route.

Usage: fake_server.py LOG_FILE [PROVIDERS_JSON]
Prints the port it listens on, then serves until killed. Every request is
appended to LOG_FILE as one JSON line {"method", "path", "body", "auth"}.

Routes: GET /healthz; POST /v1/sessions; GET /v1/admin/providers;
POST /v1/sessions/{id}/messages (an event stream that echoes the content's
last line); GET, POST /v1/loops; GET, DELETE /v1/loops/{id};
POST /v1/loops/{id}/resume.
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
PROVIDERS = json.loads(sys.argv[2]) if len(sys.argv) > 2 else [
    {"name": "openai", "has_api_key": True, "models": ["gpt-4o", "gpt-4o-mini"], "verified_models": None},
    {"name": "local", "has_api_key": False, "models": ["llama3"]},
]
lock = threading.Lock()
loops = {}
sessions = 0


def loop_view(loop_id, body):
    return {
        "id": loop_id, "session_id": body.get("session_id", ""), "prompt": body.get("prompt", ""),
        "pacing_kind": "dynamic" if body.get("dynamic_pacing") else "fixed",
        "interval_secs": body.get("interval_secs", 300), "max_total_tokens": body.get("max_total_tokens", 500000),
        "max_ticks": body.get("max_ticks", 50), "ttl_secs": body.get("ttl_secs", 86400), "status": "active",
        "next_tick_at": "2026-03-01T09:35:00Z", "ticks_run": 0, "consecutive_failures": 0, "last_error": None,
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def record(self, body):
        with lock, open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "body": body,
                                "auth": self.headers.get("authorization")}) + "\n")

    def reply(self, status, value, content_type="application/json"):
        data = value if isinstance(value, bytes) else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        global sessions
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length).decode() if length else ""
        self.record(raw)
        body = json.loads(raw) if raw else {}
        parts = self.path.split("/")
        if self.command == "GET" and self.path == "/healthz":
            return self.reply(200, b"ok", "text/plain")
        if self.command == "POST" and self.path == "/v1/sessions":
            with lock:
                sessions += 1
                n = sessions
            return self.reply(201, {"id": "sess_fake%d" % n, "user_id": body["user_id"],
                                    "model": body["model"], "status": "active"})
        if self.command == "GET" and self.path == "/v1/admin/providers":
            return self.reply(200, PROVIDERS)
        if self.command == "POST" and len(parts) == 5 and parts[4] == "messages":
            text = body["content"].splitlines()[-1] if body["content"] else ""
            events = [("text_delta", {"delta": "echo: "}), ("text_delta", {"delta": text}),
                      ("done", {"stop_reason": "completed"})]
            stream = "".join("event: %s\ndata: %s\n\n" % (n, json.dumps(d)) for n, d in events)
            return self.reply(200, stream.encode(), "text/event-stream")
        if self.path == "/v1/loops":
            if self.command == "POST":
                loop_id = "loop-%04d-aaaa" % (len(loops) + 1)
                loops[loop_id] = loop_view(loop_id, body)
                return self.reply(201, loops[loop_id])
            return self.reply(200, list(loops.values()))
        if len(parts) >= 4 and parts[1:3] == ["v1", "loops"]:
            loop = loops.get(parts[3])
            if loop is None:
                return self.reply(404, {"code": "not_found", "message": "loop not found"})
            if self.command == "DELETE":
                loop["status"] = "cancelled"
            elif len(parts) == 5 and parts[4] == "resume":
                loop["status"] = "active"
            return self.reply(200, loop)
        return self.reply(404, {"code": "not_found", "message": "no route"})

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
