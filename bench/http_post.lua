-- wrk script: one JSON-RPC call per connection ("Connection: close"), as the
-- server's clients make them.
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","method":"bench.ping","params":{},"id":1}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Kkt-Session-Id"] = "bench-client"
wrk.headers["Connection"] = "close"
