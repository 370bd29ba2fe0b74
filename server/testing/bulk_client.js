// Large results read through the real binary by the arrow-rs client
// (@lakehouse-rs/flight-sql-client) and by a raw FlightService client
// (@grpc/grpc-js + apache-arrow) that fetches every endpoint side by side.
// Arguments after the case: the endpoints the server is configured with.
'use strict';
const path = require('path');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const { createFlightSqlClient } = require('@lakehouse-rs/flight-sql-client');

const { assert, arrow } = p;
const endpoints = Number(process.argv[4]);
const kRows = 3000000;
const kQuery = `SELECT i, i * 2 AS twice, 'r' || i AS label FROM range(${kRows}) t(i)`;

const { statement } = p;
const checkEveryRowOnce = (table) => p.checkEveryRowOnce(table, kRows);

const cases = {
  async arrow_rs(port) {
    const c = await createFlightSqlClient({ host: '127.0.0.1', port, tls: false, headers: [] });
    checkEveryRowOnce(arrow.tableFromIPC(await c.query(kQuery)));
  },

  async side_by_side(port) {
    const c = p.connect(port);
    const started = Date.now();
    const info = await p.unary(c, 'GetFlightInfo', statement(kQuery));
    assert.strictEqual(info.endpoint.length, endpoints);
    assert.strictEqual(info.ordered, endpoints === 1);
    const parts = await Promise.all(
      info.endpoint.map(async (e) => p.tableOf(await p.doGet(c, e.ticket.ticket))));
    checkEveryRowOnce(new arrow.Table(parts.flatMap((t) => t.batches)));
    console.log(`${endpoints} endpoint(s): ${kRows} rows in ${Date.now() - started} ms`);
    c.client.close();
  },

  // A query that orders its rows keeps them in one endpoint, in order.
  async ordered(port) {
    const c = p.connect(port);
    const info = await p.unary(c, 'GetFlightInfo', statement(`${kQuery} ORDER BY i DESC`));
    assert.strictEqual(info.endpoint.length, 1);
    assert.strictEqual(info.ordered, true);
    const t = p.tableOf(await p.doGet(c, info.endpoint[0].ticket.ticket));
    assert.strictEqual(t.numRows, kRows);
    const is = t.getChild('i');
    for (let r = 0; r < kRows; r++) assert.strictEqual(Number(is.get(r)), kRows - 1 - r);
    c.client.close();
  },
};

p.main(cases);
