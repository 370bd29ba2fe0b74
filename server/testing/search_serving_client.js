// Served searches through a running tavro-server with @grpc/grpc-js: the
// answers of the same searches run in process before the server started
// (written by server/search_serving_test.cc), and what a served search may
// keep between calls.
// Usage: node search_serving_client.js <port> <case> <expected.json>
'use strict';
const fs = require('fs');
const path = require('path');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const s = require('./services_client');
const { grpc, assert } = p;
const S = grpc.status;
const args = process.argv.slice(4);

function search(c, md, table, query, extra = {}) {
  return s.call(c.embedding, 'Search', { source_id: 'docs', embedding_table: table,
    query_vector: { values: query }, k: 10, ...extra }, md);
}

async function hits(c, md, table, query, extra) {
  return s.batchRows((await search(c, md, table, query, extra)).reply.batch);
}

// The hits as "<id> <similarity>", in order.
async function ranked(c, md, table, query) {
  return (await hits(c, md, table, query)).map((r) => `${r._row_id} ${r.similarity}`);
}

const cases = {
  // Every case of expected.json answers through the server exactly as in
  // process: the same rows in the same order, the same similarities to the
  // bit, the same selected columns.
  async equal(port) {
    const expected = JSON.parse(fs.readFileSync(args[0], 'utf8'));
    const c = s.clients(port);
    const a = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_A) });
    for (const table of new Set(expected.cases.map((x) => x.table))) {
      const segments = (await s.call(c.catalog, 'ListIndexSegments', { table_name: table }, a))
        .reply.segments;
      const want = table.endsWith('_5') ? 5 : 1;
      assert.strictEqual(segments.length, want, `${table} has ${segments.length} segments`);
    }
    for (const x of expected.cases) {
      const extra = {};
      if (x.select.length) extra.select = x.select;
      if (x.filter !== null) extra.filter = x.filter;
      for (let q = 0; q < expected.queries.length; ++q) {
        const label = `${x.table} ${x.case} query ${q}`;
        const rows = await hits(c, a, x.table, expected.queries[q], extra);
        if (x.select.length) {
          assert.deepStrictEqual(Object.keys(rows[0]).slice(0, 2), x.select, `${label}: columns`);
        }
        const got = rows.map((r) => {
          const row = { id: String(r._row_id), similarity: r.similarity };
          if (x.select.length) row.body = String(r.body);
          return row;
        });
        assert.deepStrictEqual(got, x.answers[q], label);
      }
    }
    console.log(`${expected.cases.length} cases equal`);
  },

  // A table searched (so its version, segments and indexes are cached) is
  // searched by another tenant: not found, as before it was cached. A new
  // version of it is searched at once; a dropped table is not found.
  async cache(port) {
    const expected = JSON.parse(fs.readFileSync(args[0], 'utf8'));
    const query = expected.queries[0];
    const c = s.clients(port);
    const session = await s.openSession(c, s.TENANT_A);
    const a = s.metadata({ 'tavro-session-id': session });
    const b = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_B) });
    const f = p.connect(port, { 'tavro-session-id': session });
    const update = (sql) => p.doPut(f, [{
      flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query: sql })) }]);

    for (const table of ['emb_f32_1', 'emb_int8_5']) {
      const before = await ranked(c, a, table, query);
      assert.ok(before.length > 1, `${table}: ${before.length} hits`);
      for (let run = 0; run < 2; ++run) {
        await s.refused(search(c, b, table, query), S.NOT_FOUND, undefined,
          `B searches A's ${table} after A did`);
        await s.refused(search(c, s.metadata({}), table, query), S.NOT_FOUND, undefined,
          `a caller without a tenant searches A's ${table} after A did`);
      }
      assert.deepStrictEqual(await ranked(c, a, table, query), before, `${table}: A again`);

      // A new version without the best hit: the next search answers from it.
      const top = before[0].split(' ')[0];
      await update(`DELETE FROM ${table} WHERE _row_id = '${top}'`);
      const after = await ranked(c, a, table, query);
      assert.ok(!after.some((h) => h.startsWith(`${top} `)), `${table}: ${top} found after its delete`);
      assert.deepStrictEqual(after.slice(0, before.length - 2), before.slice(1, before.length - 1),
        `${table}: the rest`);
    }

    await hits(c, a, 'emb_f16_5', query);
    await update('DROP TABLE emb_f16_5');
    await s.refused(search(c, a, 'emb_f16_5', query), S.NOT_FOUND, undefined,
      'A searches its dropped table');
    console.log('cache ok');
  },
};

p.main(cases);
