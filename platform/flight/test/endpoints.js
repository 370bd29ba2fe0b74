// Results split into several endpoints, read by the arrow-rs client
// (@lakehouse-rs/flight-sql-client) and by a raw FlightService client
// (@grpc/grpc-js + apache-arrow) that fetches the endpoints side by side.
'use strict';
const p = require('./flight_peer');
const { createFlightSqlClient } = require('@lakehouse-rs/flight-sql-client');

const { assert, arrow } = p;
const S = p.grpc.status;
// The fixture's table: i in 0..kRows-1, twice = 2 * i, label = 'r' || i.
const kRows = 600000;

const { statement } = p;
const checkEveryRowOnce = (table) => p.checkEveryRowOnce(table, kRows);

// DoGet of every endpoint at once; the tables in endpoint order.
async function readAll(c, info) {
  return Promise.all(info.endpoint.map(async (e) => p.tableOf(await p.doGet(c, e.ticket.ticket))));
}

const cases = {
  async arrow_rs(port) {
    const c = await createFlightSqlClient({ host: '127.0.0.1', port, tls: false, headers: [] });
    checkEveryRowOnce(arrow.tableFromIPC(await c.query('SELECT i, twice, label FROM wide')));
  },

  async side_by_side(port) {
    const c = p.connect(port);
    const info = await p.unary(c, 'GetFlightInfo', statement('SELECT i, twice, label FROM wide'));
    assert.ok(info.endpoint.length >= 2 && info.endpoint.length <= 4,
      `${info.endpoint.length} endpoints`);
    // Answered before the rows exist: their count is not known yet.
    assert.strictEqual(Number(info.total_records), -1);
    assert.strictEqual(info.ordered, false);
    const parts = await readAll(c, info);
    checkEveryRowOnce(new arrow.Table(parts.flatMap((t) => t.batches)));
    // Each endpoint is served once.
    await p.expectStatus(p.doGet(c, info.endpoint[0].ticket.ticket), S.NOT_FOUND,
      'redeemed already', 'second read');
    c.client.close();
  },

  // A query that orders its rows keeps them in one endpoint, in order.
  async ordered(port) {
    const c = p.connect(port);
    const info = await p.unary(c, 'GetFlightInfo',
      statement('SELECT i FROM wide ORDER BY i DESC'));
    assert.strictEqual(info.endpoint.length, 1);
    assert.strictEqual(info.ordered, true);
    const t = p.tableOf(await p.doGet(c, info.endpoint[0].ticket.ticket));
    assert.strictEqual(t.numRows, kRows);
    const is = t.getChild('i');
    for (let r = 0; r < kRows; r++) assert.strictEqual(Number(is.get(r)), kRows - 1 - r);
    c.client.close();
  },

  // Reads the first endpoint, starts the second and cancels it, and goes.
  async partial(port) {
    const c = p.connect(port);
    const info = await p.unary(c, 'GetFlightInfo', statement('SELECT i, twice, label FROM wide'));
    assert.ok(info.endpoint.length >= 3, `${info.endpoint.length} endpoints`);
    const first = p.tableOf(await p.doGet(c, info.endpoint[0].ticket.ticket));
    assert.ok(first.numRows > 0);
    await new Promise((resolve, reject) => {
      const call = c.client.DoGet({ ticket: info.endpoint[1].ticket.ticket }, c.md);
      call.once('data', () => call.cancel());
      call.on('error', (err) => (err.code === S.CANCELLED ? resolve() : reject(err)));
      call.on('end', resolve);
    });
    c.client.close();
  },
};

p.main(cases);
