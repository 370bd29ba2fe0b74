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

function statement(query) {
  return p.cmdDescriptor(p.command('CommandStatementQuery', { query }));
}

// Every i of 0..kRows-1 exactly once, with its other columns.
function checkEveryRowOnce(table) {
  assert.strictEqual(table.numRows, kRows);
  const seen = new Uint8Array(kRows);
  const is = table.getChild('i');
  const twice = table.getChild('twice');
  const label = table.getChild('label');
  for (let r = 0; r < table.numRows; r++) {
    const i = Number(is.get(r));
    assert.ok(i >= 0 && i < kRows, `row ${r}: i = ${i}`);
    assert.strictEqual(seen[i], 0, `i = ${i} arrived twice`);
    seen[i] = 1;
    if (r % 997 === 0) {
      assert.strictEqual(Number(twice.get(r)), 2 * i);
      assert.strictEqual(label.get(r), `r${i}`);
    }
  }
}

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
