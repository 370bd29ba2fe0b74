// Calls the tavro.v1 router of a running server with @grpc/grpc-js, a client
// independent of the server's gRPC library, and prints one JSON line per call:
// {"name", "code", "details"}.
// Usage: node router_calls.js <host:port> <request limit in bytes>
'use strict';
const grpc = require('@grpc/grpc-js');

const [address, limitText] = process.argv.slice(2);
const limit = Number(limitText);
const pass = (b) => b;

function call(name, path, body, options) {
  return new Promise((resolve) => {
    const client = new grpc.Client(address, grpc.credentials.createInsecure(), options || {});
    client.makeUnaryRequest(path, pass, pass, body, (err) => {
      console.log(JSON.stringify({name, code: err ? err.code : 0, details: err ? err.details : ''}));
      client.close();
      resolve();
    });
  });
}

(async () => {
  await call('unbuilt', '/tavro.v1.catalog.CatalogService/ListSources', Buffer.alloc(0));
  await call('unknown', '/tavro.v1.catalog.CatalogService/NoSuchMethod', Buffer.alloc(0));
  // Unknown varint fields only: a valid ClearTenant request of any size.
  const fields = (n) => Buffer.from(Array.from({length: n}, (_, i) => (i % 2 ? 1 : 8)));
  await call('within limit', '/tavro.v1.catalog.CatalogService/ClearTenant', fields(limit - limit % 2));
  await call('oversize', '/tavro.v1.catalog.CatalogService/ClearTenant', fields(limit + 2));
  await call('gzip', '/tavro.v1.catalog.CatalogService/ClearTenant', fields(64),
             {'grpc.default_compression_algorithm': 2});
})();
