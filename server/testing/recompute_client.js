// PipelineService Recompute through a running tavro-server with
// @grpc/grpc-js: tenant A's statement tables r (from its source nums), a
// and b (from r) and c (from a), recomputed alone (cascade 0 and 1) and
// with their dependents (2), the refusals, and a neighbour graph built over
// the wire and recomputed with its cache outcome.
// Usage: node recompute_client.js <port> <case>
'use strict';
const path = require('path');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const s = require('./services_client');
const { grpc, assert } = p;
const S = grpc.status;

const entry = (table, result = table, outcome = null) =>
  ({ table, result_table: result, cache_outcome: outcome });

const cases = {
  async recompute(port) {
    const c = s.clients(port);
    const a = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_A) });
    const b = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_B) });
    const recompute = (request, md) => s.call(c.pipeline, 'Recompute', request, md);

    for (const [label, request, code, text] of [
      ['no table', { cascade: 2 }, S.INVALID_ARGUMENT, 'table is required'],
      ['cascade 3', { table: 'r', cascade: 3 }, S.INVALID_ARGUMENT, 'unknown cascade'],
      ['no such table', { table: 'nothing' }, S.NOT_FOUND, 'result table `nothing` not found'],
    ]) await s.refused(recompute(request, a), code, text, label);
    await s.refused(recompute({ table: 'r', cascade: 2 }, b), S.NOT_FOUND,
      'result table `r` not found', 'B recomputes A\'s table');

    // Alone: one entry, every dependent once in walk order, none replayed.
    for (const cascade of [0, 1, 'CASCADE_NONE']) {
      const reply = (await recompute({ table: 'r', cascade }, a)).reply;
      assert.deepStrictEqual(reply.recomputed, [entry('r')], `cascade ${cascade}`);
      assert.deepStrictEqual(reply.other_tables, ['a', 'c', 'b'], `cascade ${cascade}`);
    }
    const swept = (await recompute({ table: 'r', cascade: 'CASCADE_DEPENDENTS' }, a)).reply;
    assert.deepStrictEqual(swept.recomputed, ['r', 'a', 'b', 'c'].map((t) => entry(t)));
    assert.deepStrictEqual(swept.other_tables, ['a', 'c', 'b']);
    const leaf = (await recompute({ table: 'c', cascade: 2 }, a)).reply;
    assert.deepStrictEqual([leaf.recomputed, leaf.other_tables], [[entry('c')], []]);

    // A graph table replays through its verb into a new table, computed.
    const graph = (await s.call(c.pipeline, 'BuildNeighborGraph',
      { source_id: 'docs', embedding_table: 'emb', k: 3 }, a)).reply;
    const replayed = (await recompute({ table: graph.table_name, cascade: 2 }, a)).reply;
    assert.strictEqual(replayed.recomputed.length, 1);
    const [one] = replayed.recomputed;
    assert.strictEqual(one.table, graph.table_name);
    assert.notStrictEqual(one.result_table, graph.table_name);
    assert.deepStrictEqual(one.cache_outcome, { computed: {}, outcome: 'computed' });
    assert.deepStrictEqual(replayed.other_tables, []);
  },
};

p.main(cases);
