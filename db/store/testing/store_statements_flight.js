// Store statements through the Flight SQL front, as a tenant's client sends
// them: statements through @firetiger-oss/flight-sql-client, updates and
// prepared statements (DoPut) through raw gRPC.
// Usage: node store_statements_flight.js <port> <flight test dir>
// Prints every mismatch and exits 1 when there is one.
'use strict';
const path = require('path');
const { FlightSQLClient } = require('@firetiger-oss/flight-sql-client');

const port = Number(process.argv[2]);
const p = require(path.join(process.argv[3], 'flight_peer'));
const S = p.grpc.status;

function render(table) {
  return table.toArray().map((r) => Object.values(r.toJSON())
    .map((v) => (v === null || v === undefined ? 'NULL' : String(v))).join('|')).sort().join(',');
}

async function outcome(promise, after) {
  try {
    const value = await promise;
    return { ok: true, text: after ? await after(value) : '' };
  } catch (err) {
    return { ok: false, text: String((err && (err.details || err.message)) || err), code: err && err.code };
  }
}

async function update(raw, sql) {
  const put = await p.doPut(raw, [{
    flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query: sql })),
  }]);
  return p.decode('DoPutUpdateResult', put[0].app_metadata).record_count;
}

async function prepared(raw, sql) {
  const results = await p.serverStream(raw, 'DoAction', {
    type: 'CreatePreparedStatement',
    body: p.command('ActionCreatePreparedStatementRequest', { query: sql }),
  });
  const made = p.decode('ActionCreatePreparedStatementResult', p.unpackAny(results[0].body).value);
  const cmd = p.command('CommandPreparedStatementUpdate',
    { prepared_statement_handle: made.prepared_statement_handle });
  const put = await p.doPut(raw, [{ flight_descriptor: p.cmdDescriptor(cmd) }]);
  return p.decode('DoPutUpdateResult', put[0].app_metadata).record_count;
}

async function main() {
  const c = new FlightSQLClient({ host: '127.0.0.1', port, plaintext: true });
  const raw = p.connect(port);
  const failures = [];
  // [door, run, expected text (success) or { code, part } (refusal)]
  const steps = [
    // A statement sent as a query answers the count of rows it wrote.
    ['statement', () => c.execute('CREATE TABLE f1 AS SELECT id, body FROM docs'), '3'],
    ['statement', () => c.execute('SELECT count(*) FROM docs'), '3'],
    ['update', () => update(raw, "INSERT INTO f1 VALUES (9, 'n'), (8, 'm')"), '2'],
    ['prepared', () => prepared(raw, "UPDATE f1 SET body = body || '!' WHERE id > 4"), '2'],
    ['update', () => update(raw, 'DELETE FROM f1 WHERE id = 8 OR id = 1'), '2'],
    ['update', () => update(raw, 'DELETE FROM f1 WHERE id = 1'), '0'],
    ['update', () => update(raw, "UPDATE f1 SET id = 'x'"),
      { code: null, part: "Could not convert string 'x'" }],
    ['statement', () => c.execute('SELECT id, body FROM tavro.f1'), '2|a2,4|shared,9|n!'],
    ['update', () => update(raw, 'CREATE TABLE f2 AS SELECT * FROM range(4)'), '4'],
    ['statement', () => c.execute('EXPLAIN DROP TABLE f2'),
      'logical_plan|DropResultTable: name=f2,physical_plan|StoreStatementExec: DropTable { name: "f2", if_exists: false }'],
    ['prepared', () => prepared(raw, 'CREATE TABLE f3 AS SELECT 1 AS x'), '1'],
    ['prepared', () => prepared(raw, 'DROP TABLE f3'), '0'],
    ['update', () => update(raw, 'DROP TABLE f2'), '0'],
    ['update', () => update(raw, 'DROP TABLE f2'), { code: S.NOT_FOUND, part: 'result table `f2` is gone' }],
    ['statement', () => c.execute('CREATE TABLE f1 AS SELECT 1 AS id'),
      { code: null, part: "result table 'f1' already exists" }],
    // Conflicts and the caller's own mistakes answer codes a client can act on.
    ['update', () => update(raw, 'CREATE TABLE f1 AS SELECT 1 AS id'),
      { code: S.ALREADY_EXISTS, part: "result table 'f1' already exists" }],
    ['update', () => update(raw, 'CREATE TABLE "a/b" AS SELECT 1'),
      { code: S.INVALID_ARGUMENT, part: "'a/b', which is refused" }],
    ['update', () => update(raw, 'CREATE TABLE s.f4 AS SELECT 1'),
      { code: S.INVALID_ARGUMENT, part: 'got a qualified name' }],
    ['update', () => update(raw, 'SELECT 1; DROP TABLE f1'), { code: S.INVALID_ARGUMENT, part: 'runs alone' }],
  ];
  for (const [door, run, want] of steps) {
    const got = await outcome(run(), (v) => (v && v.toArray ? render(v) : String(v)));
    if (typeof want === 'string') {
      if (!got.ok || got.text !== want) failures.push(`${door}: expected ${want}\n  got: ${got.text}`);
    } else if (got.ok || !got.text.includes(want.part) || (want.code !== null && got.code !== want.code)) {
      failures.push(`${door}: expected a refusal (${want.code}) with ${want.part}\n  got: ${got.ok ? 'success ' : `(${got.code}) `}${got.text}`);
    }
  }
  await c.close();
  if (failures.length) {
    console.error(failures.join('\n'));
    process.exit(1);
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exit(1);
});
