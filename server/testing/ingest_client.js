// A new user's first hour against a running tavro-server, through standard
// clients: bulk ingest and prepared INSERTs with batches of parameter rows
// (apache-arrow over @grpc/grpc-js, what the Flight SQL protocol sends),
// stopping a long CREATE TABLE AS four ways, and the same table names for
// reads and writes through @lakehouse-rs/flight-sql-client (arrow-rs).
'use strict';
const path = require('path');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const { createFlightSqlClient } = require('@lakehouse-rs/flight-sql-client');
const { grpc, arrow, assert } = p;

// Rows [from, from + n) as batches of `per` rows: id (Int64), score
// (Float64) and name (text, dictionary-encoded as apache-arrow makes it by
// default).
function rowsTable(from, n, per = 100000) {
  const ids = new BigInt64Array(n);
  const scores = new Float64Array(n);
  const names = new Array(n);
  for (let i = 0; i < n; i++) {
    ids[i] = BigInt(from + i);
    scores[i] = (from + i) / 2;
    names[i] = `n${(from + i) % 100}`;
  }
  // Slices of one table share its dictionary, as a client's batches do.
  const whole = arrow.tableFromArrays({ id: ids, score: scores, name: names });
  const batches = [];
  for (let at = 0; at < n; at += per) batches.push(...whole.slice(at, at + per).batches);
  return new arrow.Table(batches);
}

const NOT_EXIST = { CREATE: 1, FAIL: 2 };
const EXISTS = { FAIL: 1, APPEND: 2, REPLACE: 3 };

async function ingest(c, table, rows, ifNotExist, ifExists, extra = {}) {
  const cmd = p.command('CommandStatementIngest', {
    table,
    table_definition_options: { if_not_exist: ifNotExist, if_exists: ifExists },
    ...extra,
  });
  const put = await p.doPut(c, p.flightDataOf(rows, p.cmdDescriptor(cmd)));
  return Number(p.decode('DoPutUpdateResult', put[0].app_metadata).record_count);
}

async function lakehouse(port) {
  return createFlightSqlClient({ host: '127.0.0.1', port, tls: false, headers: [] });
}
async function sql(client, text) {
  return arrow.tableFromIPC(await client.query(text));
}
async function one(client, text) {
  const t = await sql(client, text);
  assert.strictEqual(t.numRows, 1, text);
  return Object.values(t.get(0).toJSON()).map((v) => (typeof v === 'bigint' ? Number(v) : v));
}

async function refused(promise, part, label) {
  const err = await promise.then(() => null, (e) => e);
  assert.ok(err, `${label}: succeeded`);
  const text = err.details || err.message || String(err);
  assert.ok(text.includes(part), `${label}: "${text}" lacks "${part}"`);
}

// One million rows created, appended and replaced, each one call; then
// the rows read back through another client.
async function ingestCase(port) {
  const c = p.connect(port);
  const reader = await lakehouse(port);
  const million = rowsTable(0, 1000000);
  let started = Date.now();
  assert.strictEqual(await ingest(c, 'events', million, NOT_EXIST.CREATE, EXISTS.FAIL), 1000000);
  console.log(`create: ${Date.now() - started} ms`);
  assert.deepStrictEqual(
    await one(reader, 'SELECT count(*), sum(id)::BIGINT, min(name), max(name), sum(score) FROM tavro.events'),
    [1000000, 499999500000, 'n0', 'n99', 249999750000]);

  started = Date.now();
  assert.strictEqual(
    await ingest(c, 'events', rowsTable(1000000, 1000000), NOT_EXIST.FAIL, EXISTS.APPEND), 1000000);
  console.log(`append: ${Date.now() - started} ms`);
  assert.deepStrictEqual(await one(reader, 'SELECT count(*), count(DISTINCT id) FROM events'),
    [2000000, 2000000]);
}

// The table replaced by a million new rows, a small append by column name,
// and the refusals.
async function ingestReplaceCase(port) {
  const c = p.connect(port);
  const reader = await lakehouse(port);
  const started = Date.now();
  assert.strictEqual(
    await ingest(c, 'events', rowsTable(5, 1000000), NOT_EXIST.CREATE, EXISTS.REPLACE), 1000000);
  console.log(`replace: ${Date.now() - started} ms`);
  assert.deepStrictEqual(await one(reader, 'SELECT count(*), min(id), max(id) FROM events'),
    [1000000, 5, 1000004]);

  // Appended columns are matched by name and cast to the table's types.
  const small = arrow.tableFromArrays({ name: ['late'], id: Int32Array.from([7]) });
  assert.strictEqual(await ingest(c, 'events', small, NOT_EXIST.FAIL, EXISTS.APPEND), 1);
  assert.deepStrictEqual(
    await one(reader, "SELECT count(*), max(score IS NULL::INT) FROM events WHERE name = 'late'"),
    [1, 1]);

  const tiny = rowsTable(0, 3);
  await refused(ingest(c, 'events', tiny, NOT_EXIST.CREATE, EXISTS.FAIL), 'already exists',
    'create over an existing table');
  await refused(ingest(c, 'nosuch', tiny, NOT_EXIST.FAIL, EXISTS.APPEND), 'result table `nosuch` not found',
    'append to a missing table');
  await refused(ingest(c, 'tmp', tiny, NOT_EXIST.CREATE, EXISTS.FAIL, { temporary: true }),
    'temporary tables are not supported', 'temporary table');
  await refused(ingest(c, 'elsewhere', tiny, NOT_EXIST.CREATE, EXISTS.FAIL, { catalog: 'memory' }),
    'catalog "tavro"', 'another catalog');
  await refused(ingest(c, 'unset', tiny, 0, EXISTS.FAIL), 'if_not_exist', 'unspecified option');
  assert.deepStrictEqual(await one(reader, 'SELECT count(*) FROM events'), [1000001]);
}

// Ten million rows (id, score) in batches of 100,000, as one table.
function largeTable(from, n) {
  const per = 100000;
  const batches = [];
  for (let at = 0; at < n; at += per) {
    const ids = new BigInt64Array(per);
    const scores = new Float64Array(per);
    for (let i = 0; i < per; i++) {
      ids[i] = BigInt(from + at + i);
      scores[i] = (from + at + i) / 4;
    }
    batches.push(...arrow.tableFromArrays({ id: ids, score: scores }).batches);
  }
  return new arrow.Table(batches);
}

// Ten million rows created, appended and replaced, each read back whole.
async function ingestLargeCase(port) {
  const c = p.connect(port);
  const reader = await lakehouse(port);
  const n = 10000000;
  const sum = (from) => from * n + (n * (n - 1)) / 2;
  let started = Date.now();
  assert.strictEqual(await ingest(c, 'large', largeTable(0, n), NOT_EXIST.CREATE, EXISTS.FAIL), n);
  console.log(`create 10M: ${Date.now() - started} ms`);
  assert.deepStrictEqual(await one(reader, 'SELECT count(*), sum(id)::BIGINT FROM large'), [n, sum(0)]);
  started = Date.now();
  assert.strictEqual(await ingest(c, 'large', largeTable(n, n), NOT_EXIST.FAIL, EXISTS.APPEND), n);
  console.log(`append 10M: ${Date.now() - started} ms`);
  assert.deepStrictEqual(await one(reader, 'SELECT count(*), count(DISTINCT id), sum(id)::BIGINT FROM large'),
    [2 * n, 2 * n, sum(0) + sum(n)]);
  started = Date.now();
  assert.strictEqual(await ingest(c, 'large', largeTable(7, n), NOT_EXIST.CREATE, EXISTS.REPLACE), n);
  console.log(`replace 10M: ${Date.now() - started} ms`);
  assert.deepStrictEqual(await one(reader, 'SELECT count(*), min(id), max(id), sum(score) FROM large'),
    [n, 7, n + 6, sum(7) / 4]);
}

// Uploads cancelled or broken part way, while the server writes what has
// arrived: a create leaves no table, an append and a replacement leave the
// table as it was. Each batch is handed to the transport before the next,
// so the server is writing when the upload stops.
async function ingestCancelCase(port) {
  const c = p.connect(port);
  const reader = await lakehouse(port);
  assert.strictEqual(await ingest(c, 'kept', rowsTable(0, 1000), NOT_EXIST.CREATE, EXISTS.FAIL), 1000);
  // How each upload stops: the client cancels, or a malformed message
  // follows the first half of the rows.
  const modes = [
    ['cut_new', NOT_EXIST.CREATE, EXISTS.FAIL, 'cancel'],
    ['kept', NOT_EXIST.FAIL, EXISTS.APPEND, 'cancel'],
    ['kept', NOT_EXIST.CREATE, EXISTS.REPLACE, 'cancel'],
    ['cut_new', NOT_EXIST.CREATE, EXISTS.FAIL, 'malformed'],
    ['kept', NOT_EXIST.FAIL, EXISTS.APPEND, 'malformed'],
  ];
  for (const [table, ifNotExist, ifExists, how] of modes) {
    const cmd = p.command('CommandStatementIngest', {
      table, table_definition_options: { if_not_exist: ifNotExist, if_exists: ifExists },
    });
    const messages = p.flightDataOf(rowsTable(5000, 1000000, 50000), p.cmdDescriptor(cmd));
    const call = c.client.DoPut(c.md);
    const ended = new Promise((resolve) => {
      call.on('data', () => {});
      call.on('error', (e) => resolve(e));
      call.on('end', () => resolve(null));
    });
    // Half the batches, each handed to the transport before the next.
    for (const m of messages.slice(0, messages.length / 2)) {
      await new Promise((resolve) => call.write(m, resolve));
    }
    if (how === 'cancel') {
      call.cancel();
    } else {
      call.write({ data_header: Buffer.from('not a message'), data_body: Buffer.alloc(0) });
      call.end();
    }
    const err = await ended;
    const code = how === 'cancel' ? grpc.status.CANCELLED : grpc.status.INVALID_ARGUMENT;
    assert.ok(err && err.code === code, `${table} ${how}: ${err && err.message}`);
    if (how === 'malformed') assert.ok(err.details.includes('malformed Flight data'), err.details);
  }
  const shown = (await sql(reader, 'SHOW TABLES')).toArray().map((r) => r.toJSON().name);
  assert.ok(!shown.includes('cut_new'), shown.join(','));
  assert.deepStrictEqual(await one(reader, 'SELECT count(*), min(id), max(id) FROM kept'), [1000, 0, 999]);
}

// A prepared INSERT given 10,000 rows of parameters in one DoPut.
async function paramsCase(port) {
  const c = p.connect(port);
  const reader = await lakehouse(port);
  await one(reader, "CREATE TABLE people AS SELECT 0::BIGINT AS id, 'nobody' AS name");
  const results = await p.serverStream(c, 'DoAction', {
    type: 'CreatePreparedStatement',
    body: p.command('ActionCreatePreparedStatementRequest',
      { query: 'INSERT INTO people VALUES ($1, upper($2))' }),
  });
  const any = p.unpackAny(results[0].body);
  const handle = p.decode('ActionCreatePreparedStatementResult', any.value).prepared_statement_handle;
  const n = 10000;
  const ids = new BigInt64Array(n);
  const names = new Array(n);
  for (let i = 0; i < n; i++) {
    ids[i] = BigInt(i + 1);
    names[i] = `p${i % 7}`;
  }
  const values = arrow.tableFromArrays({ a: ids, b: names });
  assert.strictEqual(values.schema.fields[1].type.typeId, arrow.Type.Dictionary);
  const cmd = p.command('CommandPreparedStatementUpdate', { prepared_statement_handle: handle });
  const put = await p.doPut(c, p.flightDataOf(values, p.cmdDescriptor(cmd)));
  assert.strictEqual(Number(p.decode('DoPutUpdateResult', put[0].app_metadata).record_count), n);
  assert.deepStrictEqual(
    await one(reader, "SELECT count(*), sum(id)::BIGINT, count(*) FILTER (WHERE name = 'P3') FROM people"),
    [n + 1, n * (n + 1) / 2, 1429]);
}

// A CREATE TABLE AS through DoGet as a query call that would run for
// hours, writing few bytes a second.
const SLOW = (name) =>
  `CREATE TABLE ${name} AS SELECT i, md5(repeat(i::VARCHAR, 1000)) AS h FROM range(10000000000) t(i)`;

function startQuery(c, query, options = {}) {
  return p.unary(c, 'GetFlightInfo', p.cmdDescriptor(p.command('CommandStatementQuery', { query })))
    .then((info) => {
      const call = c.client.DoGet({ ticket: info.endpoint[0].ticket.ticket }, c.md, options);
      const done = new Promise((resolve) => {
        call.on('data', () => {});
        call.on('error', (e) => resolve(e));
        call.on('end', () => resolve(null));
      });
      return { info, call, done };
    });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function cancelCase(port) {
  const c = p.connect(port);
  const reader = await lakehouse(port);
  const ways = {
    // The client cancels its call.
    call: async (run) => { await sleep(2000); run.call.cancel(); },
    // The call's deadline passes.
    deadline: null,
    // Flight's CancelFlightInfo action, from another call; this one runs
    // long enough to be seen in two progress lines (a loaded machine can
    // take the first one's interval to produce its first rows).
    flight_info: async (run) => {
      await sleep(7500);
      const out = await p.serverStream(p.connect(port), 'DoAction', {
        type: 'CancelFlightInfo',
        body: encodeCancelFlightInfo(run.info),
      });
      assert.strictEqual(decodeCancelStatus(out[0].body), 1, 'CANCEL_STATUS_CANCELLED');
    },
    // Flight SQL's CancelQuery action.
    query: async (run) => {
      await sleep(2000);
      const out = await p.serverStream(p.connect(port), 'DoAction', {
        type: 'CancelQuery',
        body: p.command('ActionCancelQueryRequest', { info: encodeFlightInfo(run.info) }),
      });
      const any = p.unpackAny(out[0].body);
      // CANCEL_RESULT_CANCELLED
      assert.strictEqual(p.decode('ActionCancelQueryResult', any.value).result, 1);
    },
  };
  for (const [way, stop] of Object.entries(ways)) {
    const name = `slow_${way}`;
    const started = Date.now();
    const run = await startQuery(c, SLOW(name),
      stop ? {} : { deadline: new Date(Date.now() + 2000) });
    if (stop) await stop(run);
    const err = await run.done;
    const took = Date.now() - started;
    assert.ok(err, `${way}: the CREATE TABLE AS finished`);
    assert.ok([grpc.status.CANCELLED, grpc.status.DEADLINE_EXCEEDED].includes(err.code),
      `${way}: ${err.code} ${err.details}`);
    assert.ok(took < 15000, `${way}: stopped after ${took} ms`);
    console.log(`${way}: stopped after ${took} ms (${err.code} ${err.details})`);
    // Nothing of the table is left: the name is free again.
    await sleep(500);
    await refused(p.query(c, p.command('CommandStatementQuery', { query: `SELECT * FROM tavro.${name}` })),
      name, `${way}: reading it`);
    assert.deepStrictEqual(await one(reader, `CREATE TABLE ${name} AS SELECT 1 AS x`), [1]);
    assert.strictEqual((await sql(reader, `DROP TABLE ${name}`)).numRows, 0);
  }
}

// FlightInfo and CancelFlightInfoRequest through the Flight protocol's own
// messages (grpc's loader does not expose encoders).
const protobuf = require('protobufjs');
const root = new protobuf.Root();
root.resolvePath = (origin, target) => (target.startsWith('google/') ? target
  : path.join(__dirname, '..', '..', 'platform', 'flight', 'proto', target));
root.loadSync(['Flight.proto'], { keepCase: true });
function encodeFlightInfo(info) {
  const t = root.lookupType('arrow.flight.protocol.FlightInfo');
  return Buffer.from(t.encode(t.fromObject(info)).finish());
}
function encodeCancelFlightInfo(info) {
  const t = root.lookupType('arrow.flight.protocol.CancelFlightInfoRequest');
  return Buffer.from(t.encode(t.fromObject({ info })).finish());
}
function decodeCancelStatus(body) {
  const t = root.lookupType('arrow.flight.protocol.CancelFlightInfoResult');
  return t.decode(body).status;
}

// Result tables by the same names for reads and writes, with counts back
// from query calls, and SHOW TABLES listing them.
async function namesCase(port) {
  const c = await lakehouse(port);
  for (const [create, target] of [['t_bare', 't_bare'], ['tavro.t_qual', 'tavro.t_qual']]) {
    const bare = target.replace('tavro.', '');
    assert.deepStrictEqual(await one(c, `CREATE TABLE ${create} AS SELECT range AS x FROM range(3)`),
      [3], target);
    assert.deepStrictEqual(await one(c, `INSERT INTO ${target} VALUES (10), (11)`), [2], target);
    assert.deepStrictEqual(await one(c, `UPDATE ${target} SET x = x + 100 WHERE x >= 10`), [2],
      target);
    assert.deepStrictEqual(await one(c, `DELETE FROM ${target} WHERE x = 0`), [1], target);
    for (const read of [bare, `tavro.${bare}`]) {
      assert.deepStrictEqual(await one(c, `SELECT string_agg(x::VARCHAR, ',' ORDER BY x) FROM ${read}`),
        ['1,2,110,111'], read);
    }
  }
  const shown = (await sql(c, 'SHOW TABLES')).toArray().map((r) => r.toJSON().name).sort();
  assert.deepStrictEqual(shown, ['t_bare', 't_qual']);
  assert.strictEqual((await sql(c, 'DROP TABLE tavro.t_qual')).numRows, 0);
  assert.strictEqual((await sql(c, 'DROP TABLE t_bare')).numRows, 0);
  assert.strictEqual((await sql(c, 'SHOW TABLES')).numRows, 0);

  // The metadata calls of the README's client.
  const catalogs = arrow.tableFromIPC(await c.getCatalogs()).toArray().map((r) => r.toJSON().catalog_name);
  assert.ok(catalogs.includes('tavro'), catalogs.join(','));
  await one(c, 'CREATE TABLE listed AS SELECT 1 AS x');
  const tables = arrow.tableFromIPC(await c.getTables({ catalog: 'tavro' })).toArray()
    .map((r) => r.toJSON().table_name);
  assert.ok(tables.includes('listed'), tables.join(','));
}

p.main({ ingest: ingestCase, ingest_replace: ingestReplaceCase, ingest_cancel: ingestCancelCase, ingest_large: ingestLargeCase, params: paramsCase, cancel: cancelCase, names: namesCase });
