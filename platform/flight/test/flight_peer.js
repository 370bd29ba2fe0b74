// Helpers shared by the Flight test scripts: a raw FlightService client from
// the .proto files (@grpc/grpc-js + @grpc/proto-loader), Any packing with
// protobufjs, and Arrow IPC framing for FlightData with apache-arrow.
'use strict';
const path = require('path');
const assert = require('assert');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const protobuf = require('protobufjs');
const arrow = require('apache-arrow');

const protoDir = path.join(__dirname, '..', 'proto');
const files = ['Flight.proto', 'FlightSql.proto'];
const packageDefinition = protoLoader.loadSync(files, {
  keepCase: true, longs: String, enums: String, bytes: Buffer, defaults: true, oneofs: true,
  includeDirs: [protoDir],
});
const flight = grpc.loadPackageDefinition(packageDefinition).arrow.flight.protocol;
const root = new protobuf.Root();
root.resolvePath = (origin, target) =>
  target.startsWith('google/') ? target : path.join(protoDir, target);
root.loadSync(files, { keepCase: true });
// descriptor.proto and timestamp.proto come from protobufjs' common types.

function type(name) { return root.lookupType(name); }
function sqlType(name) { return type('arrow.flight.protocol.sql.' + name); }

function encode(name, fields) {
  const t = sqlType(name);
  return Buffer.from(t.encode(t.fromObject(fields)).finish());
}
function decode(name, bytes) {
  const t = sqlType(name);
  return t.toObject(t.decode(bytes), { longs: String, defaults: true });
}
function packAny(typeUrl, value) {
  return Buffer.from(protobuf.Writer.create().uint32(10).string(typeUrl).uint32(18).bytes(value).finish());
}
function unpackAny(bytes) {
  const r = protobuf.Reader.create(bytes);
  const out = { type_url: '', value: Buffer.alloc(0) };
  while (r.pos < r.len) {
    const tag = r.uint32();
    if (tag >>> 3 === 1) out.type_url = r.string();
    else if (tag >>> 3 === 2) out.value = Buffer.from(r.bytes());
    else r.skipType(tag & 7);
  }
  return out;
}
function command(name, fields = {}) {
  return packAny('type.googleapis.com/arrow.flight.protocol.sql.' + name, encode(name, fields));
}
function cmdDescriptor(cmdBytes) { return { type: 'CMD', cmd: cmdBytes }; }

function connect(port, metadata = {}) {
  const client = new flight.FlightService(`127.0.0.1:${port}`, grpc.credentials.createInsecure(), {
    'grpc.max_receive_message_length': 64 * 1024 * 1024,
  });
  const md = new grpc.Metadata();
  for (const [k, v] of Object.entries(metadata)) md.set(k, v);
  return { client, md };
}

function unary(c, method, request) {
  return new Promise((resolve, reject) => {
    c.client[method](request, c.md, (err, res) => (err ? reject(err) : resolve(res)));
  });
}
function serverStream(c, method, request) {
  return new Promise((resolve, reject) => {
    const out = [];
    const call = c.client[method](request, c.md);
    call.on('data', (m) => out.push(m));
    call.on('error', reject);
    call.on('end', () => resolve(out));
  });
}

// Frames FlightData messages as an IPC stream and decodes it.
function frame(messages) {
  const parts = [];
  for (const m of messages) {
    const header = m.data_header;
    if (!header || header.length === 0) continue;
    const pad = (8 - (header.length % 8)) % 8;
    const prefix = Buffer.alloc(8);
    prefix.writeUInt32LE(0xffffffff, 0);
    prefix.writeInt32LE(header.length + pad, 4);
    parts.push(prefix, header, Buffer.alloc(pad), m.data_body || Buffer.alloc(0));
  }
  parts.push(Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]));
  return Buffer.concat(parts);
}
function tableOf(messages) { return arrow.tableFromIPC(frame(messages)); }

// An encapsulated IPC schema message (FlightInfo.schema, SchemaResult).
function schemaOf(bytes) {
  const buf = Buffer.concat([bytes, Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0])]);
  return arrow.tableFromIPC(buf).schema;
}

async function doGet(c, ticket) { return serverStream(c, 'DoGet', { ticket }); }

async function query(c, cmdBytes) {
  const info = await unary(c, 'GetFlightInfo', cmdDescriptor(cmdBytes));
  assert.strictEqual(info.endpoint.length, 1);
  const messages = await doGet(c, info.endpoint[0].ticket.ticket);
  return { info, messages, table: tableOf(messages) };
}

// Splits an IPC stream (from apache-arrow's writer) into FlightData messages.
function flightDataOf(table, descriptor) {
  const bytes = Buffer.from(arrow.tableToIPC(table, 'stream'));
  const out = [];
  let pos = 0;
  while (pos + 8 <= bytes.length) {
    let len = bytes.readInt32LE(pos);
    pos += 4;
    if (len === -1) { len = bytes.readInt32LE(pos); pos += 4; }
    if (len === 0) break;
    const metadata = bytes.subarray(pos, pos + len);
    pos += len;
    const message = arrow.Message.decode(metadata);
    const bodyLength = Number(message.bodyLength);
    const body = bytes.subarray(pos, pos + bodyLength);
    pos += bodyLength;
    out.push({ data_header: Buffer.from(metadata), data_body: Buffer.from(body) });
  }
  if (descriptor && out.length) out[0].flight_descriptor = descriptor;
  else if (descriptor) out.push({ flight_descriptor: descriptor });
  return out;
}

function doPut(c, messages) {
  return new Promise((resolve, reject) => {
    const results = [];
    const call = c.client.DoPut(c.md);
    call.on('data', (r) => results.push(r));
    call.on('error', reject);
    call.on('end', () => resolve(results));
    for (const m of messages) call.write(m);
    call.end();
  });
}

async function expectStatus(promise, code, messagePart, label) {
  try {
    await promise;
  } catch (err) {
    assert.strictEqual(err.code, code,
      `${label}: expected code ${code}, got ${err.code} (${err.details})`);
    if (messagePart) {
      assert.ok(err.details.includes(messagePart),
        `${label}: message "${err.details}" lacks "${messagePart}"`);
    }
    return err;
  }
  assert.fail(`${label}: expected status ${code}, the call succeeded`);
}

function rows(table) { return table.toArray().map((r) => r.toJSON()); }

// The rows of `SELECT i, i * 2 AS twice, 'r' || i AS label` over i in
// 0..n-1: every i exactly once, with its other columns.
function checkEveryRowOnce(table, n) {
  assert.strictEqual(table.numRows, n);
  const seen = new Uint8Array(n);
  const is = table.getChild('i');
  const twice = table.getChild('twice');
  const label = table.getChild('label');
  for (let r = 0; r < table.numRows; r++) {
    const i = Number(is.get(r));
    assert.ok(i >= 0 && i < n, `row ${r}: i = ${i}`);
    assert.strictEqual(seen[i], 0, `i = ${i} arrived twice`);
    seen[i] = 1;
    assert.strictEqual(Number(twice.get(r)), 2 * i);
    if (i % 9973 === 0) assert.strictEqual(label.get(r), `r${i}`);
  }
}

function statement(query) {
  return cmdDescriptor(command('CommandStatementQuery', { query }));
}

// Runs the named case of a script's case table and sets the exit status.
function main(cases) {
  const port = Number(process.argv[2]);
  const name = process.argv[3];
  const fn = cases[name];
  if (!fn) {
    console.error(`unknown case ${name}`);
    process.exit(2);
  }
  fn(port).then(() => process.exit(0), (err) => {
    console.error(err && err.stack ? err.stack : err);
    process.exit(1);
  });
}

module.exports = {
  grpc, arrow, assert, flight, encode, decode, packAny, unpackAny, command, cmdDescriptor,
  connect, unary, serverStream, tableOf, schemaOf, doGet, query, flightDataOf, doPut,
  expectStatus, rows, main, frame, checkEveryRowOnce, statement,
};
