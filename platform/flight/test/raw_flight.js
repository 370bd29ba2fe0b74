// Raw FlightService calls with @grpc/grpc-js; results decoded with apache-arrow.
'use strict';
const p = require('./flight_peer');
const { grpc, arrow, assert } = p;
const S = grpc.status;

const cases = {
  async statement_query(port) {
    const c = p.connect(port);
    const { info, table } = await p.query(c,
      p.command('CommandStatementQuery', { query: 'SELECT id, name, score FROM numbers ORDER BY id' }));
    // The FlightInfo schema is the schema of the data.
    const schema = p.schemaOf(info.schema);
    assert.deepStrictEqual(schema.fields.map((f) => f.name), ['id', 'name', 'score']);
    assert.strictEqual(String(info.total_records), '-1');
    assert.strictEqual(table.numRows, 5);
    assert.ok(arrow.DataType.isInt(table.schema.fields[0].type));
    assert.strictEqual(table.schema.fields[0].type.bitWidth, 64);
    assert.ok(arrow.DataType.isUtf8(table.schema.fields[1].type));
    assert.ok(arrow.DataType.isFloat(table.schema.fields[2].type));
    const r = p.rows(table);
    assert.deepStrictEqual(r.map((x) => Number(x.id)), [1, 2, 3, 4, 5]);
    assert.deepStrictEqual(r.map((x) => x.name), ['one', 'two', null, 'four', 'five']);
    assert.deepStrictEqual(r.map((x) => x.score), [1.5, null, 3.25, -4.0, 5.5]);

    // Types beyond the basics, and an empty result still carries its schema.
    const t2 = (await p.query(c, p.command('CommandStatementQuery',
      { query: "SELECT order_id, amount, placed, [1, 2] AS l, {'a': 1} AS s FROM sales.orders" }))).table;
    const o = p.rows(t2)[0];
    assert.strictEqual(o.order_id, 10);
    assert.ok(arrow.DataType.isDecimal(t2.schema.fields[1].type));
    assert.strictEqual(t2.schema.fields[1].type.scale, 2);
    assert.ok(arrow.DataType.isDate(t2.schema.fields[2].type));
    assert.deepStrictEqual(Array.from(o.l).map(Number), [1, 2]);
    const empty = (await p.query(c, p.command('CommandStatementQuery',
      { query: 'SELECT * FROM numbers WHERE id < 0' }))).table;
    assert.strictEqual(empty.numRows, 0);
    assert.deepStrictEqual(empty.schema.fields.map((f) => f.name), ['id', 'name', 'score']);
  },

  async large_result(port) {
    const c = p.connect(port);
    const n = 400000;
    const { messages, table } = await p.query(c, p.command('CommandStatementQuery', {
      query: `SELECT i AS a, i * 2 AS b, 'row-' || i::VARCHAR AS s FROM range(${n}) t(i)`,
    }));
    assert.strictEqual(table.numRows, n);
    const bodies = messages.map((m) => (m.data_body ? m.data_body.length : 0)).filter((x) => x > 0);
    assert.ok(bodies.length >= 4, `expected several data messages, got ${bodies.length}`);
    const max = Math.max(...bodies);
    assert.ok(max <= 2.5 * 1024 * 1024, `a message body of ${max} bytes is far above 2 MiB`);
    // Values arrive in order and intact.
    let sumA = 0n; let sumB = 0n;
    const a = table.getChild('a'); const b = table.getChild('b'); const s = table.getChild('s');
    for (let i = 0; i < n; i += 997) {
      assert.strictEqual(Number(a.get(i)), i);
      assert.strictEqual(s.get(i), `row-${i}`);
    }
    for (const v of a) sumA += BigInt(v);
    for (const v of b) sumB += BigInt(v);
    const expected = BigInt(n) * BigInt(n - 1) / 2n;
    assert.strictEqual(sumA, expected);
    assert.strictEqual(sumB, 2n * expected);

    // Rows far wider than the engine's batch sizing guessed: each engine batch
    // (~20 MB here) is cut into messages near the target.
    const wide = await p.query(c, p.command('CommandStatementQuery', {
      query: "SELECT i, repeat(chr(97 + (i % 26)::INTEGER), 1000) AS w FROM range(20000) t(i)",
    }));
    assert.strictEqual(wide.table.numRows, 20000);
    const wideBodies = wide.messages.map((m) => (m.data_body ? m.data_body.length : 0)).filter((x) => x > 0);
    assert.ok(wideBodies.length >= 8, `expected the wide batch split, got ${wideBodies.length} messages`);
    const wideMax = Math.max(...wideBodies);
    assert.ok(wideMax <= 2.5 * 1024 * 1024, `a message body of ${wideMax} bytes is far above 2 MiB`);
    const w = wide.table.getChild('w');
    for (const i of [0, 1, 12345, 19999]) {
      assert.strictEqual(w.get(i), String.fromCharCode(97 + (i % 26)).repeat(1000));
    }
  },

  async errors(port) {
    const c = p.connect(port);
    const sql = (q) => p.command('CommandStatementQuery', { query: q });
    await p.expectStatus(p.doGet(c, Buffer.from('not a ticket')), S.INVALID_ARGUMENT, 'invalid ticket', 'bad ticket');
    await p.expectStatus(p.doGet(c, Buffer.alloc(0)), S.INVALID_ARGUMENT, 'invalid ticket', 'empty ticket');
    await p.expectStatus(p.unary(c, 'GetFlightInfo', p.cmdDescriptor(Buffer.from([0xff, 0x01]))),
      S.INVALID_ARGUMENT, 'malformed command', 'malformed Any');
    await p.expectStatus(p.unary(c, 'GetFlightInfo', p.cmdDescriptor(
      p.packAny('type.googleapis.com/arrow.flight.protocol.sql.CommandNoSuchThing', Buffer.alloc(0)))),
    S.INVALID_ARGUMENT, 'unknown command type', 'unknown command');
    await p.expectStatus(p.unary(c, 'GetFlightInfo', p.cmdDescriptor(
      p.packAny('type.googleapis.com/arrow.flight.protocol.sql.CommandStatementQuery', Buffer.from([0x0a, 0x50])))),
    S.INVALID_ARGUMENT, 'malformed CommandStatementQuery', 'truncated command');
    await p.expectStatus(p.unary(c, 'GetFlightInfo', { type: 'PATH', path: ['numbers'] }),
      S.INVALID_ARGUMENT, 'command descriptors', 'path descriptor');
    await p.expectStatus(p.unary(c, 'GetFlightInfo', p.cmdDescriptor(sql('SELEC 1'))),
      S.INVALID_ARGUMENT, 'syntax error', 'SQL syntax');
    await p.expectStatus(p.unary(c, 'GetFlightInfo', p.cmdDescriptor(sql('SELECT * FROM no_such_table'))),
      S.NOT_FOUND, 'table `no_such_table` does not exist', 'unknown table');
    // A failure while the result streams ends the stream with a status.
    const ticketInfo = await p.unary(c, 'GetFlightInfo', p.cmdDescriptor(
      sql("SELECT CASE WHEN i < 300000 THEN i ELSE error('boom at the end') END AS x FROM range(400000) t(i)")));
    await p.expectStatus(p.doGet(c, ticketInfo.endpoint[0].ticket.ticket), S.INVALID_ARGUMENT,
      'boom at the end', 'failure mid-stream');
    // Prepared statement handles that do not exist.
    const unknown = p.command('CommandPreparedStatementQuery', { prepared_statement_handle: Buffer.from('feedface') });
    await p.expectStatus(p.unary(c, 'GetFlightInfo', p.cmdDescriptor(unknown)), S.NOT_FOUND,
      'does not exist', 'unknown handle (GetFlightInfo)');
    await p.expectStatus(p.serverStream(c, 'DoAction', {
      type: 'ClosePreparedStatement',
      body: p.command('ActionClosePreparedStatementRequest', { prepared_statement_handle: Buffer.from('feedface') }),
    }), S.NOT_FOUND, 'does not exist', 'unknown handle (close)');
    await p.expectStatus(p.doPut(c, [{ flight_descriptor: p.cmdDescriptor(
      p.command('CommandPreparedStatementUpdate', { prepared_statement_handle: Buffer.from('x') })) }]),
    S.NOT_FOUND, 'does not exist', 'unknown handle (DoPut)');
    // Commands in the wrong method, actions and methods not offered.
    await p.expectStatus(p.unary(c, 'GetFlightInfo', p.cmdDescriptor(
      p.command('CommandStatementUpdate', { query: 'DELETE FROM scratch' }))),
    S.INVALID_ARGUMENT, 'DoPut', 'update through GetFlightInfo');
    await p.expectStatus(p.doPut(c, [{ flight_descriptor: p.cmdDescriptor(sql('SELECT 1')) }]),
      S.INVALID_ARGUMENT, 'cannot be used with DoPut', 'query through DoPut');
    await p.expectStatus(p.serverStream(c, 'DoAction', { type: 'DropTheDatabase', body: Buffer.alloc(0) }),
      S.INVALID_ARGUMENT, 'unknown action type', 'unknown action');
    await p.expectStatus(p.serverStream(c, 'DoAction', { type: 'CreatePreparedStatement', body: Buffer.from('zz') }),
      S.INVALID_ARGUMENT, 'malformed CreatePreparedStatement', 'malformed action body');
    await p.expectStatus(p.serverStream(c, 'DoAction', { type: 'BeginTransaction', body: Buffer.alloc(0) }),
      S.UNIMPLEMENTED, 'not supported', 'transactions');
    await p.expectStatus(p.unary(c, 'GetFlightInfo', p.cmdDescriptor(
      p.command('CommandStatementQuery', { query: 'SELECT 1', transaction_id: Buffer.from('t1') }))),
    S.INVALID_ARGUMENT, 'transactions are not supported', 'transaction id');
    await p.expectStatus(new Promise((resolve, reject) => {
      const call = c.client.DoExchange(c.md);
      call.on('data', () => {});
      call.on('error', reject);
      call.on('end', resolve);
      call.end();
    }), S.UNIMPLEMENTED, 'DoExchange', 'DoExchange');
    // Bulk ingest goes to the connection's result store; without one it is
    // refused, and no engine table that every session would see is made.
    const ingest = p.command('CommandStatementIngest', {
      table_definition_options: { if_not_exist: 1, if_exists: 1 }, table: 'ingested',
    });
    const t = arrow.tableFromArrays({ k: Int32Array.from([1, 2]) });
    await p.expectStatus(p.doPut(c, p.flightDataOf(t, p.cmdDescriptor(ingest))), S.INVALID_ARGUMENT,
      'bulk ingest needs one installed', 'ingest');
    const after = await p.query(c, sql(
      "SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = 'ingested'"));
    assert.strictEqual(Number(p.rows(after.table)[0].n), 0);
    // The server is still fine after all of that.
    assert.strictEqual((await p.query(c, sql('SELECT 41 + 1 AS x'))).table.get(0).x, 42);
  },

  async prepared(port) {
    const c = p.connect(port);
    const create = async (query) => {
      const results = await p.serverStream(c, 'DoAction', {
        type: 'CreatePreparedStatement',
        body: p.command('ActionCreatePreparedStatementRequest', { query }),
      });
      assert.strictEqual(results.length, 1);
      const any = p.unpackAny(results[0].body);
      assert.strictEqual(any.type_url,
        'type.googleapis.com/arrow.flight.protocol.sql.ActionCreatePreparedStatementResult');
      return p.decode('ActionCreatePreparedStatementResult', any.value);
    };
    const prepared = await create('SELECT id, name FROM numbers WHERE id >= $1 AND name <> $2 ORDER BY id');
    const handle = prepared.prepared_statement_handle;
    assert.ok(handle.length >= 16);
    assert.deepStrictEqual(p.schemaOf(prepared.dataset_schema).fields.map((f) => f.name), ['id', 'name']);
    const params = p.schemaOf(prepared.parameter_schema);
    assert.strictEqual(params.fields.length, 2);

    // Bind one row of parameters through DoPut, then run it.
    const queryCmd = p.command('CommandPreparedStatementQuery', { prepared_statement_handle: handle });
    const bind = async (ids, names) => {
      const t = arrow.tableFromArrays({
        p1: BigInt64Array.from(ids.map(BigInt)), p2: arrow.vectorFromArray(names, new arrow.Utf8()),
      });
      const results = await p.doPut(c, p.flightDataOf(t, p.cmdDescriptor(queryCmd)));
      if (results.length) {
        const r = p.decode('DoPutPreparedStatementResult', results[0].app_metadata);
        assert.ok(Buffer.compare(r.prepared_statement_handle, handle) === 0);
      }
    };
    await bind([2], ['four']);
    let result = (await p.query(c, queryCmd)).table;
    assert.deepStrictEqual(p.rows(result).map((r) => Number(r.id)), [2, 5]);
    await bind([4], ['zzz']);
    result = (await p.query(c, queryCmd)).table;
    assert.deepStrictEqual(p.rows(result).map((r) => r.name), ['four', 'five']);
    // GetSchema of the prepared statement.
    const schema = await p.unary(c, 'GetSchema', p.cmdDescriptor(queryCmd));
    assert.deepStrictEqual(p.schemaOf(schema.schema).fields.map((f) => f.name), ['id', 'name']);
    // Several rows are refused for a query; a wrong parameter count is an error.
    await bind([1, 2], ['a', 'b']);
    await p.expectStatus(p.query(c, queryCmd), S.INVALID_ARGUMENT, 'one row of parameters', 'two rows');

    // A prepared update runs once per parameter row.
    const upd = await create('INSERT INTO scratch VALUES ($1, $2)');
    const updCmd = p.command('CommandPreparedStatementUpdate', { prepared_statement_handle: upd.prepared_statement_handle });
    const rowsT = arrow.tableFromArrays({
      k: Int32Array.from([7, 8, 9]), v: arrow.vectorFromArray(['x', null, 'z'], new arrow.Utf8()),
    });
    const put = await p.doPut(c, p.flightDataOf(rowsT, p.cmdDescriptor(updCmd)));
    assert.strictEqual(put.length, 1);
    assert.strictEqual(p.decode('DoPutUpdateResult', put[0].app_metadata).record_count, '3');
    const check = (await p.query(c, p.command('CommandStatementQuery',
      { query: 'SELECT k, v FROM scratch WHERE k >= 7 ORDER BY k' }))).table;
    assert.deepStrictEqual(p.rows(check), [{ k: 7, v: 'x' }, { k: 8, v: null }, { k: 9, v: 'z' }]);
    // A bad row rolls the whole execution back.
    const strict = await create('INSERT INTO scratch VALUES ($1, CAST($2 AS INTEGER)::VARCHAR)');
    const strictCmd = p.command('CommandPreparedStatementUpdate', { prepared_statement_handle: strict.prepared_statement_handle });
    const badRows = arrow.tableFromArrays({
      k: Int32Array.from([20, 21]), v: arrow.vectorFromArray(['1', 'not a number'], new arrow.Utf8()),
    });
    await p.expectStatus(p.doPut(c, p.flightDataOf(badRows, p.cmdDescriptor(strictCmd))),
      S.INVALID_ARGUMENT, 'not a number', 'bad parameter row');
    const none = (await p.query(c, p.command('CommandStatementQuery',
      { query: 'SELECT count(*) AS n FROM scratch WHERE k >= 20' }))).table;
    assert.strictEqual(Number(p.rows(none)[0].n), 0);

    // Closing: the handle is gone afterwards.
    for (const h of [handle, upd.prepared_statement_handle]) {
      const closed = await p.serverStream(c, 'DoAction', {
        type: 'ClosePreparedStatement',
        body: p.command('ActionClosePreparedStatementRequest', { prepared_statement_handle: h }),
      });
      assert.strictEqual(closed.length, 0);
    }
    await p.expectStatus(p.query(c, queryCmd), S.NOT_FOUND, 'does not exist', 'closed handle');
  },

  async updates(port) {
    const c = p.connect(port);
    const update = async (query) => {
      const results = await p.doPut(c, [{ flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query })) }]);
      assert.strictEqual(results.length, 1);
      return Number(p.decode('DoPutUpdateResult', results[0].app_metadata).record_count);
    };
    assert.strictEqual(await update("INSERT INTO scratch VALUES (1, 'a'), (2, 'b')"), 2);
    assert.strictEqual(await update("UPDATE scratch SET v = 'c' WHERE k = 2"), 1);
    assert.strictEqual(await update('DELETE FROM scratch WHERE k < 100'), 2);
    await p.expectStatus(update('INSERT INTO scratch VALUES (1)'), S.INVALID_ARGUMENT, 'scratch', 'bad insert');
  },

  async metadata(port) {
    const c = p.connect(port);
    const q = async (name, fields = {}) => (await p.query(c, p.command(name, fields))).table;

    const catalogs = await q('CommandGetCatalogs');
    assert.deepStrictEqual(catalogs.schema.fields.map((f) => [f.name, f.nullable]), [['catalog_name', false]]);
    assert.deepStrictEqual(p.rows(catalogs).map((r) => r.catalog_name), ['memory']);

    const schemas = await q('CommandGetDbSchemas', { db_schema_filter_pattern: 's%' });
    assert.deepStrictEqual(schemas.schema.fields.map((f) => [f.name, f.nullable]),
      [['catalog_name', true], ['db_schema_name', false]]);
    assert.deepStrictEqual(p.rows(schemas), [{ catalog_name: 'memory', db_schema_name: 'sales' }]);
    const allSchemas = p.rows(await q('CommandGetDbSchemas', { catalog: 'memory' })).map((r) => r.db_schema_name);
    assert.ok(allSchemas.includes('main') && allSchemas.includes('sales'), allSchemas.join());

    const tables = p.rows(await q('CommandGetTables', { catalog: 'memory', db_schema_filter_pattern: 'main' }));
    assert.deepStrictEqual(tables.map((r) => [r.table_name, r.table_type]),
      [['numbers', 'TABLE'], ['positive_numbers', 'VIEW'], ['scratch', 'TABLE']]);
    const views = p.rows(await q('CommandGetTables', { table_types: ['VIEW'] }));
    assert.deepStrictEqual(views.map((r) => r.table_name), ['positive_numbers']);
    // A pattern is data, never SQL.
    const injected = p.rows(await q('CommandGetTables', { table_name_filter_pattern: "x' OR 1=1 --" }));
    assert.strictEqual(injected.length, 0);
    const withSchema = await q('CommandGetTables', { table_name_filter_pattern: 'ord%', include_schema: true });
    assert.deepStrictEqual(withSchema.schema.fields.map((f) => f.name),
      ['catalog_name', 'db_schema_name', 'table_name', 'table_type', 'table_schema']);
    const orders = p.rows(withSchema);
    assert.strictEqual(orders.length, 1);
    const ordersSchema = p.schemaOf(Buffer.from(orders[0].table_schema));
    assert.deepStrictEqual(ordersSchema.fields.map((f) => f.name), ['order_id', 'amount', 'placed']);

    assert.deepStrictEqual(p.rows(await q('CommandGetTableTypes')).map((r) => r.table_type), ['TABLE', 'VIEW']);

    const info = await q('CommandGetSqlInfo', { info: [0, 4, 504, 9999] });
    const valueType = info.schema.fields[1].type;
    assert.ok(arrow.DataType.isUnion(valueType));
    assert.strictEqual(valueType.mode, arrow.UnionMode.Dense);
    const infoRows = p.rows(info);
    assert.deepStrictEqual(infoRows.map((r) => r.info_name), [0, 4, 504]);
    assert.strictEqual(infoRows[0].value, 'tavro-server');
    assert.strictEqual(infoRows[1].value, true);
    assert.strictEqual(infoRows[2].value, '"');
    assert.ok((await q('CommandGetSqlInfo')).numRows >= 10);

    const xdbc = await q('CommandGetXdbcTypeInfo');
    assert.strictEqual(xdbc.schema.fields.length, 19);
    const dataTypes = p.rows(xdbc).map((r) => r.data_type);
    assert.deepStrictEqual(dataTypes, [...dataTypes].sort((a, b) => a - b));
    const ints = p.rows(await q('CommandGetXdbcTypeInfo', { data_type: 4 }));
    assert.deepStrictEqual(ints.map((r) => r.type_name), ['INTEGER']);

    const pk = await q('CommandGetPrimaryKeys', { table: 'numbers' });
    assert.strictEqual(pk.numRows, 0);
    assert.deepStrictEqual(pk.schema.fields.map((f) => f.name),
      ['catalog_name', 'db_schema_name', 'table_name', 'column_name', 'key_name', 'key_sequence']);
    for (const name of ['CommandGetExportedKeys', 'CommandGetImportedKeys']) {
      const t = await q(name, { table: 'numbers' });
      assert.strictEqual(t.numRows, 0);
      assert.strictEqual(t.schema.fields.length, 13);
      assert.strictEqual(t.schema.fields[11].name, 'update_rule');
    }
    const xref = await q('CommandGetCrossReference', { pk_table: 'numbers', fk_table: 'scratch' });
    assert.strictEqual(xref.schema.fields.length, 13);

    // GetSchema answers metadata commands without running them.
    const s = await p.unary(c, 'GetSchema', p.cmdDescriptor(p.command('CommandGetTableTypes')));
    assert.deepStrictEqual(p.schemaOf(s.schema).fields.map((f) => f.name), ['table_type']);
  },

  async service_methods(port) {
    const c = p.connect(port);
    const actions = await p.serverStream(c, 'ListActions', {});
    assert.deepStrictEqual(actions.map((a) => a.type).sort(),
      ['CancelFlightInfo', 'CancelQuery', 'ClosePreparedStatement', 'CreatePreparedStatement']);
    assert.deepStrictEqual(await p.serverStream(c, 'ListFlights', {}), []);
    const hs = await new Promise((resolve, reject) => {
      const out = [];
      const call = c.client.Handshake(c.md);
      call.on('data', (m) => out.push(m));
      call.on('error', reject);
      call.on('end', () => resolve(out));
      call.write({ protocol_version: 1, payload: Buffer.from('hello') });
      call.end();
    });
    assert.strictEqual(hs.length, 1);
    const cmd = p.command('CommandStatementQuery', { query: 'SELECT 7 AS seven' });
    const poll = await p.unary(c, 'PollFlightInfo', p.cmdDescriptor(cmd));
    assert.strictEqual(poll.flight_descriptor, null);
    const t = p.tableOf(await p.doGet(c, poll.info.endpoint[0].ticket.ticket));
    assert.strictEqual(t.get(0).seven, 7);
    const schema = await p.unary(c, 'GetSchema', p.cmdDescriptor(cmd));
    assert.deepStrictEqual(p.schemaOf(schema.schema).fields.map((f) => f.name), ['seven']);
  },

  async provider(port) {
    // The provider's status answers the call unchanged.
    const refused = p.connect(port, { 'x-test-refuse': '1' });
    const cmd = p.command('CommandStatementQuery', { query: 'SELECT 1' });
    await p.expectStatus(p.unary(refused, 'GetFlightInfo', p.cmdDescriptor(cmd)), S.PERMISSION_DENIED,
      'session refused by the state provider', 'GetFlightInfo');
    const ok = p.connect(port);
    const info = await p.unary(ok, 'GetFlightInfo', p.cmdDescriptor(cmd));
    await p.expectStatus(p.doGet(refused, info.endpoint[0].ticket.ticket), S.PERMISSION_DENIED,
      'session refused by the state provider', 'DoGet');
    await p.expectStatus(p.doPut(refused, [{ flight_descriptor: p.cmdDescriptor(
      p.command('CommandStatementUpdate', { query: 'DELETE FROM scratch' })) }]), S.PERMISSION_DENIED,
    'session refused', 'DoPut');
    // A prepared statement belongs to the scope that made it.
    const a = p.connect(port, { 'x-test-scope': 'a' });
    const b = p.connect(port, { 'x-test-scope': 'b' });
    const created = await p.serverStream(a, 'DoAction', {
      type: 'CreatePreparedStatement',
      body: p.command('ActionCreatePreparedStatementRequest', { query: 'SELECT 1 AS one' }),
    });
    const handle = p.decode('ActionCreatePreparedStatementResult', p.unpackAny(created[0].body).value)
      .prepared_statement_handle;
    const pq = p.command('CommandPreparedStatementQuery', { prepared_statement_handle: handle });
    await p.expectStatus(p.unary(b, 'GetFlightInfo', p.cmdDescriptor(pq)), S.NOT_FOUND, 'does not exist', 'other scope');
    assert.strictEqual((await p.query(a, pq)).table.get(0).one, 1);
  },

  async concurrent(port) {
    const clients = Array.from({ length: 6 }, () => p.connect(port));
    const runs = [];
    for (let round = 0; round < 3; round++) {
      clients.forEach((c, i) => {
        const n = 50000 + 1000 * i + round;
        runs.push(p.query(c, p.command('CommandStatementQuery',
          { query: `SELECT i, i * ${i} AS m FROM range(${n}) t(i)` })).then(({ table }) => {
          assert.strictEqual(table.numRows, n);
          const last = table.get(n - 1);
          assert.strictEqual(Number(last.i), n - 1);
          assert.strictEqual(Number(last.m), (n - 1) * i);
        }));
      });
    }
    await Promise.all(runs);
  },

  async cancel(port) {
    const c = p.connect(port);
    const info = await p.unary(c, 'GetFlightInfo', p.cmdDescriptor(p.command('CommandStatementQuery',
      { query: 'SELECT i, i + 1 AS j FROM range(1000000000000) t(i)' })));
    await new Promise((resolve, reject) => {
      const call = c.client.DoGet({ ticket: info.endpoint[0].ticket.ticket }, c.md);
      let seen = 0;
      call.on('data', () => {
        seen += 1;
        if (seen === 3) call.cancel();
      });
      call.on('error', (err) => (err.code === S.CANCELLED ? resolve() : reject(err)));
      call.on('end', () => reject(new Error('an endless result ended')));
    });
    c.client.close();
  },
};

p.main(cases);
