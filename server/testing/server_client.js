// Flight SQL clients against a running tavro-server: the raw FlightService
// client of the Flight layer's tests (@grpc/grpc-js + apache-arrow) and
// @firetiger-oss/flight-sql-client.
'use strict';
const path = require('path');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const { FlightSQLClient } = require('@firetiger-oss/flight-sql-client');
const protobuf = require('protobufjs');
const { grpc, assert } = p;
const S = grpc.status;
const extra = process.argv.slice(4);

function statusDetail(err) {
  // google.rpc.Status { code = 1, message = 2, details = 3 (Any) }.
  const bin = err.metadata && err.metadata.get('grpc-status-details-bin')[0];
  assert.ok(bin, `no grpc-status-details-bin on ${err.code} ${err.details}`);
  const r = protobuf.Reader.create(bin);
  const out = { code: 0, message: '', details: [] };
  while (r.pos < r.len) {
    const tag = r.uint32();
    if (tag >>> 3 === 1) out.code = r.int32();
    else if (tag >>> 3 === 2) out.message = r.string();
    else if (tag >>> 3 === 3) out.details.push(p.unpackAny(Buffer.from(r.bytes())));
    else r.skipType(tag & 7);
  }
  return out;
}

// A DoGet whose reader pauses between messages, so the stream stays open.
function slowStream(c, query, pauseMs, onFirst) {
  return p.unary(c, 'GetFlightInfo', p.cmdDescriptor(p.command('CommandStatementQuery', { query })))
    .then((info) => new Promise((resolve, reject) => {
      const call = c.client.DoGet({ ticket: info.endpoint[0].ticket.ticket }, c.md);
      const messages = [];
      call.on('data', (m) => {
        messages.push(m);
        if (messages.length === 2 && onFirst) onFirst();
        call.pause();
        setTimeout(() => call.resume(), pauseMs);
      });
      call.on('error', reject);
      call.on('end', () => resolve(p.tableOf(messages)));
    }));
}

// One statement through DoPut (CommandStatementUpdate); its record count.
async function update(c, query) {
  const put = await p.doPut(c, [{
    flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query })),
  }]);
  return Number(p.decode('DoPutUpdateResult', put[0].app_metadata).record_count);
}

// A query's rows as "a|b" lines joined by ",", in the order sent.
function render(table) {
  return table.toArray().map((r) => Object.values(r.toJSON())
    .map((v) => (v === null || v === undefined ? 'NULL' : String(v))).join('|')).join(',');
}

async function select(c, query) {
  return render((await p.query(c, p.command('CommandStatementQuery', { query }))).table);
}

// The error a call ended with; fails when it succeeded.
async function refusal(promise, label) {
  const err = await promise.then(() => null, (e) => e);
  assert.ok(err, `${label}: succeeded`);
  return err;
}

// Runs [statement, expected] steps in order: a number is an update's record
// count, a string a query's rendered rows, { code, part } a refusal.
async function steps(c, list) {
  for (const [sql, want] of list) {
    if (typeof want === 'number') {
      assert.strictEqual(await update(c, sql), want, sql);
    } else if (typeof want === 'string') {
      assert.strictEqual(await select(c, sql), want, sql);
    } else {
      const err = await refusal(sql.startsWith('SELECT') ? select(c, sql) : update(c, sql), sql);
      if (want.code !== null) assert.strictEqual(err.code, want.code, `${sql}: ${err.code} ${err.details}`);
      assert.ok(err.details.includes(want.part), `${sql}: ${err.details}`);
    }
  }
}

// What change_rows leaves in the table.
async function expect_changed(c, t) {
  await steps(c, [
    [`SELECT count(*) FROM tavro.${t}`, '1998'],
    ['SELECT x FROM tavro.plain ORDER BY x', '20,30'],
    [`SELECT _row_id, _source_id FROM tavro.${t} WHERE _row_id IN ('n1', 'r0', 'r1', 'r2', 'r5') `
      + 'ORDER BY _row_id', 'n1|s,r0|u,r1|u,r5|src'],
  ]);
}

const range = (a, b) => Array.from({ length: b - a }, (_, k) => a + k);

const cases = {
  // Statements, a result over 2 MiB in several messages, an error, and
  // concurrent clients, through the Flight SQL client.
  async queries(port) {
    const c = new FlightSQLClient({ host: '127.0.0.1', port, plaintext: true });
    const t = await c.execute("SELECT 42 AS answer, 'x' AS s");
    assert.deepStrictEqual(p.rows(t).map((r) => [r.answer, r.s]), [[42, 'x']]);
    const n = 300000;
    const raw = p.connect(port);
    const { messages, table } = await p.query(raw, p.command('CommandStatementQuery',
      { query: `SELECT i, repeat('y', 16) AS pad FROM range(${n}) t(i)` }));
    assert.strictEqual(table.numRows, n);
    const bodies = messages.map((m) => (m.data_body ? m.data_body.length : 0)).filter((x) => x > 0);
    const total = bodies.reduce((a, b) => a + b, 0);
    assert.ok(total > 2 * 1024 * 1024, `result of ${total} bytes is not over 2 MiB`);
    assert.ok(bodies.length >= 2, `expected several messages, got ${bodies.length}`);
    assert.ok(Math.max(...bodies) <= 2.5 * 1024 * 1024, 'a message far above 2 MiB');
    assert.strictEqual(Number(table.getChild('i').get(n - 1)), n - 1);
    await assert.rejects(c.execute('SELEC nonsense FROM'), /syntax|Parser/i);
    const all = await Promise.all(Array.from({ length: 8 }, (_, k) => c.execute(`SELECT ${k} AS k, count(*) AS n FROM range(${1000 * (k + 1)})`)));
    all.forEach((r, k) => assert.deepStrictEqual(p.rows(r).map((x) => [Number(x.k), Number(x.n)]), [[k, 1000 * (k + 1)]]));
    await c.close();
  },

  // A result table's life through the client: created from a query, read,
  // refused a second creation, dropped.
  async result_tables(port) {
    const c = p.connect(port);
    await steps(c, [
      ['CREATE TABLE scores AS SELECT i AS id, i * 10 AS v FROM range(6) t(i)', 6],
      ['SELECT id, v FROM tavro.scores ORDER BY id', '0|0,1|10,2|20,3|30,4|40,5|50'],
      ['SELECT count(*) AS n, sum(v) AS s FROM tavro.scores WHERE id % 2 = 1', '3|90'],
      ['CREATE TABLE scores AS SELECT 1 AS id', { code: null, part: "'scores' already exists" }],
      ['SELECT count(*) FROM tavro.scores', '6'],
      ['DROP TABLE scores', 0],
      ['SELECT * FROM tavro.scores', { code: null, part: 'table `scores` does not exist' }],
      ['DROP TABLE scores', { code: S.NOT_FOUND, part: 'scores' }],
      ['CREATE TABLE scores AS SELECT 99 AS id', 1],
      ['SELECT * FROM tavro.scores', '99'],
    ]);
    // The statement door of the Flight SQL client creates and reads too.
    const sql = new FlightSQLClient({ host: '127.0.0.1', port, plaintext: true });
    await sql.execute("CREATE TABLE words AS SELECT 'a' AS w UNION ALL SELECT 'b'");
    assert.strictEqual(render(await sql.execute('SELECT w FROM tavro.words ORDER BY w')), 'a,b');
    await sql.close();
  },

  // Rows of a table of embedding rows (the first argument, 2000 rows
  // r0..r1999 of width 8) inserted, updated and deleted; each change a new
  // version; a table made by a query takes row changes as well.
  async change_rows(port) {
    const c = p.connect(port);
    const t = extra[0];
    const v = `[${Array(8).fill('0.5').join(', ')}]`;
    await steps(c, [
      [`INSERT INTO ${t} (_row_id, _source_id, vector) VALUES ('n1', 's', ${v})`, 1],
      [`UPDATE ${t} SET _source_id = 'u' WHERE _row_id IN ('r0', 'r1')`, 2],
      [`DELETE FROM ${t} WHERE _row_id IN ('r2', 'r3', 'r4')`, 3],
      ['CREATE TABLE plain AS SELECT 1 AS x', 1],
      ['INSERT INTO plain VALUES (2), (3)', 2],
      ['UPDATE plain SET x = x * 10 WHERE x > 1', 2],
      ['DELETE FROM plain WHERE x = 1', 1],
    ]);
    await expect_changed(c, t);
  },

  // The changes of change_rows, read back (after a restart).
  async changed_rows(port) {
    await expect_changed(p.connect(port), extra[0]);
  },

  // A result table read back in several messages, more than 2 MiB in all.
  async big_table(port) {
    const c = p.connect(port);
    const n = 300000;
    assert.strictEqual(await update(c,
      `CREATE TABLE big AS SELECT i, repeat('y', 16) AS pad FROM range(${n}) t(i)`), n);
    const { messages, table } = await p.query(c,
      p.command('CommandStatementQuery', { query: 'SELECT i, pad FROM tavro.big' }));
    assert.strictEqual(table.numRows, n);
    const bodies = messages.map((m) => (m.data_body ? m.data_body.length : 0)).filter((x) => x > 0);
    const total = bodies.reduce((a, b) => a + b, 0);
    assert.ok(total > 2 * 1024 * 1024, `result of ${total} bytes is not over 2 MiB`);
    assert.ok(bodies.length >= 2, `expected several messages, got ${bodies.length}`);
    assert.ok(Math.max(...bodies) <= 2.5 * 1024 * 1024, 'a message far above 2 MiB');
    const ids = Array.from(table.getChild('i')).map(Number).sort((a, b) => a - b);
    assert.ok(ids.every((v, k) => v === k), 'rows lost or repeated');
  },

  // A malformed store statement is refused with its error detail and
  // leaves no table behind.
  async malformed(port) {
    const c = p.connect(port);
    for (const [sql, part] of [
      ['CREATE TABLE bad AS SELEC 1', 'syntax error'],
      ['CREATE TABLE bad AS SELECT * FROM no_such_table', 'no_such_table'],
      ['CREATE TABLE bad AS SELECT 1 AS x; DROP TABLE other', 'runs alone'],
    ]) {
      const err = await refusal(update(c, sql), sql);
      assert.ok(err.details.includes(part), `${sql}: ${err.code} ${err.details}`);
      assert.notStrictEqual(err.code, S.OK);
      assert.notStrictEqual(err.code, S.UNKNOWN, `${sql}: an unmapped error`);
    }
    const err = await refusal(select(c, 'SELECT * FROM tavro.bad'), 'bad');
    assert.ok(err.details.includes('bad'), err.details);
    // Failures of planning and of running a statement carry their typed
    // detail too, with the code and text the layer chose.
    for (const [sql, run] of [
      ['SELECT * FROM tavro.bad', select],
      ["SELECT CAST(s AS INTEGER) AS n FROM (VALUES ('x')) t(s)", select],
      ['CREATE TABLE bad AS SELECT * FROM no_such_table', update],
    ]) {
      const failed = await refusal(run(c, sql), sql);
      const st = statusDetail(failed);
      assert.strictEqual(st.code, failed.code, `${sql}: ${st.code} ${failed.code}`);
      assert.strictEqual(st.message, failed.details, sql);
      assert.strictEqual(st.details.length, 1, sql);
      assert.strictEqual(st.details[0].type_url, 'type.googleapis.com/tavro.v1.error.TavroErrorDetail', sql);
    }
    // A statement ticket a client made itself: its SQL is answered the same
    // way whether it parses or not, the refusal with its typed detail.
    const ticket = (query) => Buffer.from(protobuf.Writer.create().uint32(18)
      .bytes(p.command('CommandStatementQuery', { query })).finish());
    assert.strictEqual(render(p.tableOf(await p.doGet(c, ticket('SELECT 41 + 1 AS x')))), '42');
    for (const query of ['SELEC 1', 'CREATE TABLE bad AS SELEC 1']) {
      const bad = await refusal(p.doGet(c, ticket(query)), query);
      // A query-engine failure maps to Internal by its kind.
      assert.strictEqual(bad.code, S.INTERNAL, `${query}: ${bad.code} ${bad.details}`);
      assert.ok(bad.details.includes('syntax error'), bad.details);
      const st = statusDetail(bad);
      assert.strictEqual(st.code, S.INTERNAL);
      assert.strictEqual(st.details.length, 1);
      assert.strictEqual(st.details[0].type_url, 'type.googleapis.com/tavro.v1.error.TavroErrorDetail');
    }
  },

  // Clients at once: each creates its own table and reads every other
  // client's as soon as it is there; each table holds exactly its writer's
  // rows, and one name created by all at once goes to exactly one of them.
  async concurrent(port) {
    const k = 6;
    const rows = (j) => 1000 * (j + 1);
    const results = await Promise.all(range(0, k).map(async (j) => {
      const c = p.connect(port);
      assert.strictEqual(await update(c,
        `CREATE TABLE c${j} AS SELECT i AS id, ${j} AS owner FROM range(${rows(j)}) t(i)`), rows(j));
      return update(c, `CREATE TABLE contested AS SELECT ${j} AS owner`).then(() => j, () => null);
    }));
    const winners = results.filter((j) => j !== null);
    assert.strictEqual(winners.length, 1, `contested created by ${winners}`);
    assert.strictEqual(await select(p.connect(port), 'SELECT owner FROM tavro.contested'), `${winners[0]}`);
    const seen = await Promise.all(range(0, k).map((j) =>
      select(p.connect(port), `SELECT count(*), min(owner), max(owner) FROM tavro.c${j}`)));
    seen.forEach((got, j) => assert.strictEqual(got, `${rows(j)}|${j}|${j}`));
  },

  // Each argument "name=count": the result table holds that many rows, or
  // with "missing" is not there.
  async row_counts(port) {
    const c = p.connect(port);
    // Listed before any statement names them: registered at start-up.
    const listed = p.rows((await p.query(c, p.command('CommandGetTables', { catalog: 'tavro' }))).table)
      .map((r) => r.table_name).sort();
    const present = extra.filter((a) => !a.endsWith('=missing')).map((a) => a.split('=')[0]).sort();
    assert.deepStrictEqual(listed, present);
    for (const arg of extra) {
      const [name, want] = arg.split('=');
      const sql = `SELECT count(*) AS n FROM tavro.${name}`;
      if (want === 'missing') {
        const err = await refusal(select(c, sql), sql);
        assert.ok(err.details.includes(name), `${sql}: ${err.code} ${err.details}`);
      } else {
        assert.strictEqual(await select(c, sql), want, sql);
      }
    }
  },

  // Before a restart: two finished tables.
  async write_finished(port) {
    const c = p.connect(port);
    await steps(c, [
      ['CREATE TABLE kept AS SELECT i AS id FROM range(50) t(i)', 50],
      ['CREATE TABLE other AS SELECT 7 AS x', 1],
    ]);
  },

  // A CREATE TABLE AS that runs long; prints "started" once sent. The
  // server is killed under it.
  async long_create(port) {
    const c = p.connect(port);
    const done = update(c, "CREATE TABLE broken AS SELECT i, repeat('z', 64) AS pad "
      + 'FROM range(400000000) t(i)');
    console.log('started');
    await done.then(() => {}, () => {});
  },

  // A CREATE TABLE AS whose object takes long to upload (the first argument
  // names the table); prints "started" once sent. The server is killed
  // under it.
  async long_upload(port) {
    const c = p.connect(port);
    const done = update(c, `CREATE TABLE ${extra[0]} AS SELECT i, md5(i::VARCHAR) AS h, `
      + "md5((i * 7)::VARCHAR) AS g FROM range(8000000) t(i)");
    console.log('started');
    await done.then(() => {}, () => {});
  },

  // A name a dead writer's lease holds: a read, a create and a drop are
  // all refused with one text that says so and when the lease runs out.
  async held_name(port) {
    const c = p.connect(port);
    const t = extra[0];
    const texts = [];
    for (const sql of [`SELECT * FROM tavro.${t}`, `CREATE TABLE ${t} AS SELECT 1 AS x`,
      `DROP TABLE ${t}`]) {
      const err = await refusal(sql.startsWith('SELECT') ? select(c, sql) : update(c, sql), sql);
      assert.strictEqual(err.code, S.UNAVAILABLE, `${sql}: ${err.code} ${err.details}`);
      texts.push(err.details);
    }
    assert.ok(texts[0].includes(`result table \`${t}\`: a writer's lease holds the name until `),
      texts[0]);
    assert.deepStrictEqual(texts, [texts[0], texts[0], texts[0]]);
  },

  // Runs each argument as a statement, in order; every one must succeed.
  async statements(port) {
    const c = p.connect(port);
    for (const sql of extra) await update(c, sql);
  },

  // Creates and drops a table as many times as the first argument says.
  async create_drop(port) {
    const c = p.connect(port);
    for (let k = 0; k < Number(extra[0]); k += 1) {
      assert.strictEqual(await update(c, 'CREATE TABLE pair AS SELECT i FROM range(10) t(i)'), 10);
      await update(c, 'DROP TABLE pair');
    }
  },

  // Each round (the first argument says how many) creates a table, replaces
  // it and drops it.
  async replace_drop(port) {
    const c = p.connect(port);
    for (let k = 0; k < Number(extra[0]); k += 1) {
      await steps(c, [
        ['CREATE TABLE churn AS SELECT i FROM range(1000) t(i)', 1000],
        ['CREATE OR REPLACE TABLE churn AS SELECT i FROM range(2000) t(i)', 2000],
        ['DROP TABLE churn', 0],
      ]);
    }
  },

  // After the restart: the finished tables as they were, the broken one
  // not there (its failed row still holds the name).
  async check_after_restart(port) {
    const c = p.connect(port);
    await steps(c, [
      ['SELECT count(*), min(id), max(id) FROM tavro.kept', '50|0|49'],
      ['SELECT x FROM tavro.other', '7'],
      ['SELECT * FROM tavro.broken', { code: null, part: 'table `broken` does not exist' }],
      ['CREATE TABLE broken AS SELECT 1 AS again', { code: null, part: "'broken' already exists" }],
    ]);
  },

  // Client SQL passes the statement gate: what writes or reads files, or
  // changes the engine, is refused as a permission fault; queries still run.
  async gate(port) {
    const target = extra[0];
    const c = new FlightSQLClient({ host: '127.0.0.1', port, plaintext: true });
    const raw = p.connect(port);
    for (const query of [
      `COPY (SELECT 1 AS x) TO '${target}'`,
      `SELECT * FROM read_csv('${target}')`,
      "SET enable_external_access = true",
      "CREATE TABLE planted (x INTEGER)",
      "SELECT 1; CREATE TABLE planted AS SELECT 1 AS x",
    ]) {
      const err = await p.unary(raw, 'GetFlightInfo',
        p.cmdDescriptor(p.command('CommandStatementQuery', { query })))
        .then(() => null, (e) => e);
      assert.ok(err, `the gate let through: ${query}`);
      assert.ok(err.code === S.PERMISSION_DENIED || err.code === S.INVALID_ARGUMENT,
        `${query}: ${err.code} ${err.details}`);
    }
    const t = await c.execute('SELECT 5 AS five');
    assert.deepStrictEqual(p.rows(t).map((r) => Number(r.five)), [5]);
    // A store statement becomes a result table, read back as tavro.<name>,
    // and a DROP takes it away again.
    await c.execute('CREATE TABLE planted AS SELECT 1 AS x');
    const back = await c.execute('SELECT x FROM tavro.planted');
    assert.deepStrictEqual(p.rows(back).map((r) => Number(r.x)), [1]);
    await c.execute('DROP TABLE planted');
    await assert.rejects(c.execute('SELECT x FROM tavro.planted'));
    await c.close();
  },

  // Streams a long result slowly; prints "streaming" once data flows and
  // checks every row arrived.
  async long_stream(port) {
    const n = Number(extra[0] || 3000000);
    const c = p.connect(port);
    const table = await slowStream(c, `SELECT i, repeat('z', 24) AS pad FROM range(${n}) t(i)`, 40,
      () => console.log('streaming'));
    assert.strictEqual(table.numRows, n);
    console.log('complete');
  },

  // A slow stream (arguments: rows, pause between messages in ms, the least
  // time it must take in ms) that runs on past the request timeout: every
  // row arrives.
  async slow_stream(port) {
    const [n, pause, least] = extra.map(Number);
    const c = p.connect(port);
    const started = Date.now();
    const table = await slowStream(c, `SELECT i, repeat('z', 24) AS pad FROM range(${n}) t(i)`, pause);
    const took = Date.now() - started;
    assert.strictEqual(table.numRows, n);
    assert.ok(took >= least, `the stream took ${took} ms, not past the ${least} ms it must outlast`);
  },

  // A DoGet whose client takes one message and then never reads again;
  // prints "stalled" and waits for the server to end the call.
  async stalled_stream(port) {
    const c = p.connect(port);
    const query = "SELECT i, repeat('z', 64) AS pad FROM range(20000000) t(i)";
    const info = await p.unary(c, 'GetFlightInfo', p.cmdDescriptor(p.command('CommandStatementQuery', { query })));
    const call = c.client.DoGet({ ticket: info.endpoint[0].ticket.ticket }, c.md);
    const ended = new Promise((resolve) => { call.on('error', resolve); call.on('end', () => resolve(null)); });
    call.once('data', () => { call.pause(); console.log('stalled'); });
    const err = await ended;
    console.log(`ended ${err ? err.code : 'OK'}`);
  },

  // With max_in_flight = 1, a streaming DoGet holds the one permit until its
  // stream ends: a second call meanwhile is refused at once.
  async in_flight(port) {
    const c = p.connect(port);
    let refused;
    const stream = slowStream(c, "SELECT i, repeat('z', 24) AS pad FROM range(2000000) t(i)", 30, () => {
      refused = p.unary(p.connect(port), 'GetFlightInfo',
        p.cmdDescriptor(p.command('CommandStatementQuery', { query: 'SELECT 1' })))
        .then(() => null, (err) => err);
    });
    await stream;
    const err = await refused;
    assert.ok(err, 'the second call was admitted while the stream held the only permit');
    assert.strictEqual(err.code, S.RESOURCE_EXHAUSTED, `${err.code} ${err.details}`);
    assert.strictEqual(err.details, 'server-wide in-flight request limit reached (server.limits.max_in_flight)');
    const st = statusDetail(err);
    assert.strictEqual(st.code, S.RESOURCE_EXHAUSTED);
    assert.strictEqual(st.details.length, 1);
    assert.strictEqual(st.details[0].type_url, 'type.googleapis.com/tavro.v1.error.TavroErrorDetail');
    // After the stream ended its permit is back.
    await p.unary(c, 'GetFlightInfo', p.cmdDescriptor(p.command('CommandStatementQuery', { query: 'SELECT 1' })));
  },

  // A DoPut message over max_message_bytes is refused, and the server keeps
  // serving.
  async big_message(port) {
    const c = p.connect(port);
    const bytes = Number(extra[0]);
    const desc = p.cmdDescriptor(p.command('CommandStatementUpdate', { query: 'SELECT 1' }));
    const err = await p.doPut(c, [{ flight_descriptor: desc, data_body: Buffer.alloc(bytes, 1) }]).then(() => null, (e) => e);
    assert.ok(err, 'an over-size DoPut message was accepted');
    assert.ok(err.code === S.RESOURCE_EXHAUSTED || err.code === S.OUT_OF_RANGE, `${err.code} ${err.details}`);
    const t = (await p.query(c, p.command('CommandStatementQuery', { query: 'SELECT 7 AS x' }))).table;
    assert.strictEqual(p.rows(t)[0].x, 7);
  },

  // A call that has not begun its answer within request_timeout_secs is cut
  // short and its query interrupted.
  async timeout(port) {
    const c = p.connect(port);
    const desc = p.cmdDescriptor(p.command('CommandStatementUpdate',
      { query: 'SELECT sum(hash(i) % 7) FROM range(100000000000) t(i)' }));
    const started = Date.now();
    const err = await p.doPut(c, [{ flight_descriptor: desc }]).then(() => null, (e) => e);
    assert.ok(err, 'the endless statement finished');
    const took = Date.now() - started;
    assert.ok(took < 20000, `took ${took} ms`);
    assert.strictEqual(err.code, S.DEADLINE_EXCEEDED, `${err.code} ${err.details}`);
    assert.strictEqual(err.details, 'request exceeded server.limits.request_timeout_secs (1s)');
    const st = statusDetail(err);
    assert.strictEqual(st.details[0].type_url, 'type.googleapis.com/tavro.v1.error.TavroErrorDetail');
  },

  // A client that goes away mid-statement: the DoPut is cancelled, which
  // must interrupt the statement (else the server could never drain).
  async cancel_update(port) {
    const c = p.connect(port);
    const desc = p.cmdDescriptor(p.command('CommandStatementUpdate',
      { query: 'SELECT sum(hash(i) % 7) FROM range(100000000000) t(i)' }));
    const call = c.client.DoPut(c.md);
    const ended = new Promise((resolve) => { call.on('error', resolve); call.on('end', resolve); });
    call.on('data', () => {});
    call.write({ flight_descriptor: desc });
    call.end();
    await new Promise((r) => setTimeout(r, 700));
    call.cancel();
    await ended;
  },
};

p.main(cases);
