// @firetiger-oss/flight-sql-client against the server: its own generated
// protocol classes and its own Arrow decoding.
'use strict';
const assert = require('assert');
const { FlightSQLClient } = require('@firetiger-oss/flight-sql-client');
const flightPb = require('@firetiger-oss/flight-sql-client/dist/generated/proto/Flight_pb');
const sqlPb = require('@firetiger-oss/flight-sql-client/dist/generated/proto/FlightSql_pb');
const { Any } = require('google-protobuf/google/protobuf/any_pb');

const TYPE = 'type.googleapis.com/arrow.flight.protocol.sql.';

function client(port) {
  return new FlightSQLClient({ host: '127.0.0.1', port, plaintext: true });
}
function packed(message, name) {
  const any = new Any();
  any.setTypeUrl(TYPE + name);
  any.setValue(message.serializeBinary());
  return any.serializeBinary();
}
function descriptor(message, name) {
  const d = new flightPb.FlightDescriptor();
  d.setType(flightPb.FlightDescriptor.DescriptorType.CMD);
  d.setCmd(packed(message, name));
  return d;
}
// GetFlightInfo then DoGet of the first endpoint, through the client.
async function fetch(c, message, name) {
  const info = await c.getFlightInfo(descriptor(message, name));
  return c.doGet(info.getEndpointList()[0].getTicket());
}
function action(type, message, name) {
  const a = new flightPb.Action();
  a.setType(type);
  a.setBody(packed(message, name));
  return a;
}
const rows = (table) => table.toArray().map((r) => r.toJSON());

const cases = {
  async statements(port) {
    const c = client(port);
    const t = await c.execute('SELECT id, name, score FROM numbers WHERE id <= 3 ORDER BY id');
    assert.deepStrictEqual(rows(t).map((r) => [Number(r.id), r.name, r.score]),
      [[1, 'one', 1.5], [2, 'two', null], [3, null, 3.25]]);
    const agg = await c.execute('SELECT count(*) AS n, sum(score) AS s FROM positive_numbers');
    assert.deepStrictEqual(rows(agg).map((r) => [Number(r.n), r.s]), [[3, 10.25]]);
    // A result of many messages.
    const big = await c.execute("SELECT i, repeat('x', 20) AS pad FROM range(200000) t(i)");
    assert.strictEqual(big.numRows, 200000);
    assert.strictEqual(Number(big.getChild('i').get(199999)), 199999);
    // Errors reach the client as errors.
    await assert.rejects(c.execute('SELECT * FROM no_such_table'), /no_such_table/);
    await c.close();
  },

  async prepared(port) {
    const c = client(port);
    const req = new sqlPb.ActionCreatePreparedStatementRequest();
    req.setQuery('SELECT id, name FROM numbers WHERE id > 3 ORDER BY id');
    const results = await c.doAction(action('CreatePreparedStatement', req, 'ActionCreatePreparedStatementRequest'));
    assert.strictEqual(results.length, 1);
    const any = Any.deserializeBinary(results[0].getBody_asU8());
    assert.strictEqual(any.getTypeUrl(), TYPE + 'ActionCreatePreparedStatementResult');
    const created = sqlPb.ActionCreatePreparedStatementResult.deserializeBinary(any.getValue_asU8());
    const handle = created.getPreparedStatementHandle_asU8();
    assert.ok(handle.length > 0);
    assert.ok(created.getDatasetSchema_asU8().length > 0);

    const run = new sqlPb.CommandPreparedStatementQuery();
    run.setPreparedStatementHandle(handle);
    for (let i = 0; i < 2; i++) {
      const t = await fetch(c, run, 'CommandPreparedStatementQuery');
      assert.deepStrictEqual(rows(t).map((r) => [Number(r.id), r.name]), [[4, 'four'], [5, 'five']]);
    }
    const close = new sqlPb.ActionClosePreparedStatementRequest();
    close.setPreparedStatementHandle(handle);
    assert.deepStrictEqual(await c.doAction(action('ClosePreparedStatement', close, 'ActionClosePreparedStatementRequest')), []);
    await assert.rejects(fetch(c, run, 'CommandPreparedStatementQuery'), /does not exist/);
    await c.close();
  },

  async metadata(port) {
    const c = client(port);
    const tables = await c.getTables('memory', 'main', '%num%');
    assert.deepStrictEqual(tables.map((t) => [t.catalog, t.schema, t.tableName, t.tableType]),
      [['memory', 'main', 'numbers', 'TABLE'], ['memory', 'main', 'positive_numbers', 'VIEW']]);
    const views = await c.getTables(undefined, undefined, undefined, ['VIEW']);
    assert.deepStrictEqual(views.map((t) => t.tableName), ['positive_numbers']);

    const catalogs = await fetch(c, new sqlPb.CommandGetCatalogs(), 'CommandGetCatalogs');
    assert.deepStrictEqual(rows(catalogs).map((r) => r.catalog_name), ['memory']);
    const schemasCmd = new sqlPb.CommandGetDbSchemas();
    schemasCmd.setCatalog('memory');
    const schemas = rows(await fetch(c, schemasCmd, 'CommandGetDbSchemas')).map((r) => r.db_schema_name);
    assert.ok(schemas.includes('main') && schemas.includes('sales'), schemas.join());
    const types = await fetch(c, new sqlPb.CommandGetTableTypes(), 'CommandGetTableTypes');
    assert.deepStrictEqual(rows(types).map((r) => r.table_type), ['TABLE', 'VIEW']);
    const pkCmd = new sqlPb.CommandGetPrimaryKeys();
    pkCmd.setTable('numbers');
    const pk = await fetch(c, pkCmd, 'CommandGetPrimaryKeys');
    assert.strictEqual(pk.numRows, 0);
    const infoCmd = new sqlPb.CommandGetSqlInfo();
    infoCmd.setInfoList([0, 1]);
    const info = rows(await fetch(c, infoCmd, 'CommandGetSqlInfo'));
    assert.deepStrictEqual(info.map((r) => r.info_name), [0, 1]);
    assert.strictEqual(info[0].value, 'tavro-server');

    const actions = (await c.listActions()).map((a) => a.getType()).sort();
    assert.deepStrictEqual(actions,
      ['CancelFlightInfo', 'CancelQuery', 'ClosePreparedStatement', 'CreatePreparedStatement']);
    assert.deepStrictEqual(await c.listFlights(), []);
    // The client's getCatalogs() sends the command without its Any wrapper:
    // refused as a malformed command, not misread.
    await assert.rejects(c.getCatalogs(), /type URL is empty|malformed command/);
    await c.close();
  },

  async concurrent(port) {
    const clients = Array.from({ length: 5 }, () => client(port));
    await Promise.all(clients.map(async (c, i) => {
      for (let round = 0; round < 3; round++) {
        const n = 20000 + 100 * i + round;
        const t = await c.execute(`SELECT i, i % ${i + 2} AS r FROM range(${n}) t(i)`);
        assert.strictEqual(t.numRows, n);
        assert.strictEqual(Number(t.getChild('i').get(n - 1)), n - 1);
        assert.strictEqual(Number(t.getChild('r').get(n - 1)), (n - 1) % (i + 2));
      }
      await c.close();
    }));
  },
};

const port = Number(process.argv[2]);
const fn = cases[process.argv[3]];
if (!fn) {
  console.error(`unknown case ${process.argv[3]}`);
  process.exit(2);
}
fn(port).then(() => process.exit(0), (err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exit(1);
});
