// annotate() through a running tavro-server over Flight SQL (@grpc/grpc-js
// + apache-arrow): rows against the in-process reference, the schema fixed
// at planning, the plan lines, the environment a CREATE TABLE AS records,
// the argument refusals, relations outside the database's own tables and
// another tenant's table. InferenceService.Infer over a registered source:
// its refusals in order, its rows, its job and its table. Calls that end
// while the model runs.
// Usage: node annotate_client.js <port> <case> [expected.json] [data dir]
'use strict';
const fs = require('fs');
const path = require('path');
const s = require('./services_client');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const { assert } = p;
const S = p.grpc.status;
const args = process.argv.slice(4);

const PREFIX = ['_row_id', '_ordinal', '_source', '_model', '_status', '_error', '_latency_ms'];
const DOCS = "CREATE TABLE docs AS SELECT i AS id, 'row ' || i || ' the cat ' || repeat('tea ', i % 5) AS body FROM range(30) t(i)";

async function session(port, tenant) {
  const c = s.clients(port);
  const id = await s.openSession(c, tenant);
  const f = p.connect(port, { 'tavro-session-id': id });
  const update = (sql) => p.doPut(f, [{
    flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query: sql })) }]);
  const query = async (sql) => (await p.query(f, p.command('CommandStatementQuery', { query: sql }))).table;
  // The environment a result table recorded.
  const env = async (table) => JSON.parse((await s.call(c.catalog, 'DescribeTable', { table },
    s.metadata({ 'tavro-session-id': id }))).reply.materialization).env;
  return { f, update, query, env };
}

function annotate(model, task, relation = 'tavro.docs') {
  return `SELECT * FROM annotate('${model}', '${task}', '${relation}', 'id', 'body')`;
}

// Equal, numbers within a tolerance, through arrays, objects and JSON texts.
function close(got, want, label) {
  if (typeof want === 'number') {
    assert.ok(Math.abs(Number(got) - want) <= 1e-4 * Math.max(1, Math.abs(want)), `${label}: ${got} vs ${want}`);
  } else if (Array.isArray(want)) {
    const g = Array.from(got);
    assert.strictEqual(g.length, want.length, `${label}: length`);
    want.forEach((w, i) => close(g[i], w, `${label}[${i}]`));
  } else if (want && typeof want === 'object') {
    assert.deepStrictEqual(Object.keys(got).sort(), Object.keys(want).sort(), `${label}: keys`);
    for (const k of Object.keys(want)) close(got[k], want[k], `${label}.${k}`);
  } else {
    assert.strictEqual(got, want, label);
  }
}

const cases = {
  async rows(port) {
    const want = JSON.parse(fs.readFileSync(args[0], 'utf8'));
    const { update, query } = await session(port, s.TENANT_A);
    await update(DOCS);
    const tasks = { emb: 'text_embedding', cls: 'classification', ner: 'ner' };
    const tails = { emb: ['vector'], cls: ['label', 'confidence', 'all_scores_json'], ner: ['entities'] };
    for (const [name, task] of Object.entries(tasks)) {
      const t = await query(annotate(`local:${name}`, task));
      assert.deepStrictEqual(t.schema.fields.map((x) => x.name), [...PREFIX, ...tails[name]], name);
      assert.strictEqual(t.numRows, 30, name);
      p.rows(t).forEach((r, i) => {
        assert.strictEqual(Number(r._ordinal), i, `${name} row ${i}: _ordinal`);
        assert.strictEqual(r._row_id, String(i), `${name} row ${i}: _row_id`);
        assert.strictEqual(r._status, 'ok', `${name} row ${i}: ${r._error}`);
        assert.strictEqual(r._model, `local:${name}`.slice(6), `${name} row ${i}: _model`);
        const w = want[name][i];
        if (name === 'emb') close(r.vector, w.vector, `${name} row ${i}`);
        if (name === 'cls') {
          assert.strictEqual(r.label, w.label, `${name} row ${i}: label`);
          close(r.confidence, w.confidence, `${name} row ${i}: confidence`);
          close(JSON.parse(r.all_scores_json), JSON.parse(w.all_scores_json), `${name} row ${i}: scores`);
        }
        if (name === 'ner') close(JSON.parse(r.entities), JSON.parse(w.entities), `${name} row ${i}: entities`);
      });
    }
    // A projection reads two columns of the same plan.
    const two = await query("SELECT _row_id, label FROM annotate('local:cls', 'classification', 'tavro.docs', 'id', 'body') WHERE _ordinal < 3");
    assert.deepStrictEqual(p.rows(two).map((r) => r._row_id), ['0', '1', '2']);
    // The schema is fixed at planning: an empty table gives every column.
    await update('CREATE TABLE nothing AS SELECT * FROM tavro.docs WHERE id < 0');
    const none = await query(annotate('local:emb', 'text_embedding', 'tavro.nothing'));
    assert.strictEqual(none.numRows, 0);
    assert.deepStrictEqual(none.schema.fields.map((x) => x.name), [...PREFIX, 'vector']);
    // The chain shows in the plan.
    const plan = p.rows(await query(`EXPLAIN ${annotate('local:emb', 'text_embedding')}`))
      .map((r) => Object.values(r).join('\n')).join('\n');
    assert.ok(/InferenceExec:/.test(plan), plan);
    assert.ok(/NumberedInputExec:/.test(plan), plan);
  },

  // Each model a CREATE TABLE AS runs is recorded once, in plan order, with
  // the device; a model that fails to load fails the statement.
  async environment(port) {
    const { update, query, env } = await session(port, s.TENANT_A);
    await update(DOCS);
    const ids = (e) => e.models.map((m) => m.model_id);
    await update("CREATE TABLE plain AS SELECT id FROM tavro.docs");
    assert.deepStrictEqual([(await env('plain')).device, ids(await env('plain'))], ['cpu', []]);
    await update(`CREATE TABLE twice AS SELECT a._row_id, a.vector, b.vector AS again
      FROM annotate('local:emb', 'text_embedding', 'tavro.docs', 'id', 'body') a
      JOIN annotate('local:emb', 'text_embedding', 'tavro.docs', 'id', 'body') b USING (_row_id)`);
    const twice = await env('twice');
    assert.strictEqual(twice.device, 'cpu', JSON.stringify(twice));
    assert.strictEqual(twice.models.length, 1, JSON.stringify(twice));
    assert.strictEqual(twice.models[0].run.runner, 'local', JSON.stringify(twice));
    assert.ok(twice.models[0].run.content_digest, JSON.stringify(twice));
    assert.strictEqual(Number((await query('SELECT count(*) AS n FROM tavro.twice')).getChild('n').get(0)), 30);
    await update(`CREATE TABLE both_models AS
      SELECT _row_id FROM annotate('local:cls', 'classification', 'tavro.docs', 'id', 'body')
      UNION ALL SELECT _row_id FROM annotate('local:emb', 'text_embedding', 'tavro.docs', 'id', 'body')`);
    const both = await env('both_models');
    assert.strictEqual(both.models.length, 2, JSON.stringify(both));
    assert.notDeepStrictEqual(both.models[0], both.models[1]);
    assert.deepStrictEqual(both.models[1], twice.models[0], 'emb second, as the plan meets it');
    const err = await update("CREATE TABLE broken AS SELECT * FROM annotate('local:missing', 'text_embedding', 'tavro.docs', 'id', 'body')")
      .then(() => null, (e) => e);
    assert.ok(err && err.code !== S.INTERNAL && /missing/.test(err.details), err && `${err.code} ${err.details}`);
    const gone = await query('SELECT * FROM tavro.broken').then(() => null, (e) => e);
    assert.ok(gone, 'the failed statement left a table behind');
  },

  async refusals(port) {
    const { update, query } = await session(port, s.TENANT_A);
    await update(DOCS);
    const refused = async (sql, text) => {
      const err = await query(sql).then(() => null, (e) => e);
      assert.ok(err, `${sql}: succeeded`);
      assert.strictEqual(err.code, S.INVALID_ARGUMENT, `${sql}: code ${err.code} (${err.details})`);
      assert.ok(err.details.includes(text), `${sql}: ${err.details}`);
    };
    const root = 'local model directories must lie under `[models] local_model_root`';
    const table = [
      ["SELECT * FROM annotate('local:emb', 'text_embedding', 'tavro.docs', 'id')",
        'annotate(model, task, relation, key_column, content_column, ...) needs at least 5 arguments, got 4'],
      ["SELECT * FROM annotate('local:emb', 'text_embedding', 'tavro.docs', 7, 'body')",
        'annotate: argument 3 (key_column) must be a non-null string literal'],
      ["SELECT * FROM annotate('local:emb', 'text_embedding', 'tavro.docs', 'id', 'body', NULL)",
        'annotate: argument 5 (content_column) must be a non-null string literal'],
      ["SELECT * FROM annotate('/nowhere', 'NER', 'tavro.docs', 'id', 'body')",
        "annotate: invalid task: unknown model task 'NER'"],
      [annotate('/etc', 'text_embedding'), `annotate: describe model '/etc': ${root}`],
      [annotate('../../x', 'text_embedding'), `annotate: describe model '../../x': ${root}`],
    ];
    // Each names columns the relation has, so only the relation rule stands
    // between the call and the engine's own listings.
    for (const [relation, key, content] of [
      ['information_schema.tables', 'table_name', 'table_catalog'],
      ['pg_catalog.pg_tables', 'tablename', 'schemaname'],
      ['system.main.duckdb_tables', 'table_name', 'database_name'],
      ['duckdb_settings', 'name', 'value'],
      ['docs"; DROP', 'id', 'body'],
      ['tavro.missing', 'id', 'body']]) {
      table.push([`SELECT * FROM annotate('local:emb', 'text_embedding', '${relation}', '${key}', '${content}')`,
        `annotate: relation '${relation}' is not a table of this database`]);
    }
    for (const [sql, text] of table) await refused(sql, text);
    // The rows function is the call's replacement only.
    const inner = await query("SELECT * FROM tavro_annotate_rows((SELECT 1 AS id, 'x' AS body), 'local:emb', 'text_embedding', 'id', 'body')")
      .then(() => null, (e) => e);
    assert.ok(inner && /may not call the table function tavro_annotate_rows/.test(inner.details), inner && inner.details);
    // Nothing of another tenant: its own name is not this tenant's table.
    const other = await session(port, s.TENANT_B);
    const seen = await other.query(annotate('local:emb', 'text_embedding'))
      .then((t) => t.numRows, (e) => e.details);
    assert.ok(seen === 0 || /is not a table of this database/.test(seen), String(seen));
    // Planning describes the model on the binding thread: many at once all
    // finish with few engine threads.
    const all = await Promise.all(Array.from({ length: 32 }, () =>
      query(`EXPLAIN ${annotate('local:emb', 'text_embedding')}`)));
    assert.strictEqual(all.length, 32);
  },

  // A statement whose call ends mid-run: the deadline and a cancel answer
  // with their own codes, a CREATE TABLE AS leaves no table, and an Infer
  // call's job ends failed without a ready table once the stop reaches the
  // model's threads, long before the rows would all be done.
  async stops(port) {
    const { f, update, query } = await session(port, s.TENANT_A);
    await update(`CREATE TABLE many AS SELECT i AS id, repeat('the cat drinks tea ', 12) || i AS body
      FROM range(${args[1]}) t(i)`);
    const sql = annotate('local:emb', 'text_embedding', 'tavro.many');
    const info = await p.unary(f, 'GetFlightInfo', p.cmdDescriptor(p.command('CommandStatementQuery', { query: sql })));
    const ticket = info.endpoint[0].ticket.ticket;

    const ended = (start) => new Promise((resolve) => {
      const call = start();
      call.on('data', () => {});
      call.on('error', (e) => resolve(e));
      call.on('end', () => resolve(null));
    });
    const late = await ended(() => f.client.DoGet({ ticket }, f.md, { deadline: Date.now() + 1500 }));
    assert.ok(late && late.code === S.DEADLINE_EXCEEDED, late && `${late.code} ${late.details}`);
    const again = await p.unary(f, 'GetFlightInfo', p.cmdDescriptor(p.command('CommandStatementQuery', { query: sql })));
    const gone = await ended(() => {
      const call = f.client.DoGet({ ticket: again.endpoint[0].ticket.ticket }, f.md);
      // The rows come sorted, all at once at the end: the cancel comes
      // while the model still runs.
      setTimeout(() => call.cancel(), 1000);
      return call;
    });
    assert.ok(gone && gone.code === S.CANCELLED, gone && `${gone.code} ${gone.details}`);
    const late_update = (text) => new Promise((resolve) => {
      const call = f.client.DoPut(f.md, { deadline: Date.now() + 1500 });
      call.on('data', () => {});
      call.on('error', (e) => resolve(e));
      call.on('end', () => resolve(null));
      call.write({ flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query: text })) });
      call.end();
    });
    const cut = await late_update(`CREATE TABLE cut AS ${sql}`);
    assert.ok(cut && cut.code === S.DEADLINE_EXCEEDED, cut && `${cut.code} ${cut.details}`);
    assert.ok(await query('SELECT * FROM tavro.cut').then(() => false, () => true), 'a cut statement left a table');
    // An INSERT cut the same way adds no row to its table.
    await update('CREATE TABLE few AS SELECT * FROM tavro.many WHERE id < 0');
    await update(`CREATE TABLE grown AS ${annotate('local:emb', 'text_embedding', 'tavro.few')}`);
    const grown = await late_update(`INSERT INTO grown ${sql}`);
    assert.ok(grown && grown.code === S.DEADLINE_EXCEEDED, grown && `${grown.code} ${grown.details}`);
    assert.strictEqual(Number(p.rows(await query('SELECT count(*) AS n FROM tavro.grown'))[0].n), 0);
    // The session still answers.
    assert.strictEqual(Number(p.rows(await query('SELECT count(*) AS n FROM tavro.many'))[0].n), Number(args[1]));

    const c = s.clients(port);
    const a = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_A) });
    await s.call(c.catalog, 'AddSource', { source_id: 'many', source_kind: 'SOURCE_KIND_FILE',
      connection: { url: path.join(args[0], 'many'), format: 'FILE_FORMAT_CSV' } }, a);
    const infer = await new Promise((resolve) => {
      c.inference.Infer({ source_id: 'many', model_id: 'local:emb', task: 1, columns: ['body'], key_column: 'id' },
        a, { deadline: Date.now() + 1500 }, (err) => resolve(err));
    });
    assert.ok(infer && infer.code === S.DEADLINE_EXCEEDED, infer && `${infer.code} ${infer.details}`);
    const until = Date.now() + Number(args[2]);
    let jobs = [];
    for (;;) {
      jobs = (await s.call(c.job, 'ListJobs', {}, a)).reply.jobs;
      if (jobs.length === 1 && jobs[0].status !== 'running' && jobs[0].status !== 'queued') break;
      assert.ok(Date.now() < until, `the infer job still runs: ${JSON.stringify(jobs)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.strictEqual(jobs[0].status, 'failed', JSON.stringify(jobs));
    assert.ok(/ended before it finished/.test(jobs[0].error), JSON.stringify(jobs));
    // The table the job began is not left ready.
    const st = (await s.call(c.job, 'JobStatus', { job_id: jobs[0].job_id }, a)).reply;
    if (st.table) {
      assert.ok(await query(`SELECT count(*) FROM tavro.${st.table.table}`).then(() => false, () => true),
        `the stopped job's table ${st.table.table} is readable`);
    }
  },

  async infer(port) {
    const want = JSON.parse(fs.readFileSync(args[0], 'utf8'));
    const c = s.clients(port);
    const idA = await s.openSession(c, s.TENANT_A);
    const a = s.metadata({ 'tavro-session-id': idA });
    const b = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_B) });
    await s.call(c.catalog, 'AddSource', { source_id: 'docs', source_kind: 'SOURCE_KIND_FILE',
      connection: { url: path.join(args[1], 'docs'), format: 'FILE_FORMAT_CSV' } }, a);
    const ok = { source_id: 'docs', model_id: 'local:emb', task: 1, columns: ['body'], key_column: 'id' };
    const without = (field) => { const r = { ...ok }; delete r[field]; return r; };
    // Each request breaks every rule after the one it is refused by.
    for (const [request, text] of [
      [{ cache: 3 }, 'source_id is required'],
      [{ ...without('model_id'), key_column: '', columns: [], task: 0, cache: 3 }, 'model_id is required'],
      [{ ...without('key_column'), columns: [], task: 0, cache: 3 }, 'key_column is required'],
      [{ ...without('columns'), task: 0, cache: 3 }, 'columns is required'],
      [{ ...ok, task: 0, cache: 3 }, 'task must be specified'],
      [{ ...ok, task: 7 }, 'task must be specified'],
      [{ ...ok, cache: 3 }, 'unknown cache policy'],
    ]) await s.refused(s.call(c.inference, 'Infer', request, a), S.INVALID_ARGUMENT, text, JSON.stringify(request));
    assert.deepStrictEqual((await s.call(c.job, 'ListJobs', {}, a)).reply.jobs, [], 'a refused call left a job');

    // Rows in key order (the key's text), whatever the file's order; every
    // row equals the model run in the test's own process. Cache use still
    // computes: an input read at an instant matches no earlier table.
    const order = Array.from({ length: 30 }, (_, i) => String(i)).sort();
    const tables = [];
    for (const [name, task, cache] of [['emb', 1, 1], ['cls', 4, 0]]) {
      const { reply } = await s.call(c.inference, 'Infer', { ...ok, model_id: `local:${name}`, task, cache }, a);
      assert.strictEqual(reply.cache_outcome.outcome, 'computed', `${name}: ${JSON.stringify(reply.cache_outcome)}`);
      const rows = s.batchRows(reply.batch);
      assert.deepStrictEqual(rows.map((r) => r._row_id), order, name);
      for (const r of rows) {
        assert.strictEqual(r._status, 'ok', `${name} ${r._row_id}: ${r._error}`);
        assert.strictEqual(r._source, 'docs', name);
        const w = want[name][Number(r._row_id)];
        if (name === 'emb') close(r.vector, w.vector, `${name} row ${r._row_id}`);
        else {
          assert.strictEqual(r.label, w.label, `${name} row ${r._row_id}: label`);
          close(r.confidence, w.confidence, `${name} row ${r._row_id}: confidence`);
        }
      }
    }
    const jobs = (await s.call(c.job, 'ListJobs', {}, a)).reply.jobs;
    assert.deepStrictEqual(jobs.map((j) => `${j.kind}:${j.status}`), ['infer:completed', 'infer:completed']);
    for (const j of jobs) {
      const st = (await s.call(c.job, 'JobStatus', { job_id: j.job_id }, a)).reply;
      assert.ok(st.table && st.table.table.startsWith('infer_'), JSON.stringify(st));
      tables.push(st.table.table);
    }
    // The tables stay ready and readable by name.
    const { query } = await session(port, s.TENANT_A);
    for (const t of tables) {
      const n = await query(`SELECT count(*) AS n FROM tavro.${t}`);
      assert.strictEqual(Number(p.rows(n)[0].n), 30, t);
    }

    // A column the source lacks fails in the scan; its job is recorded failed.
    const scan = await s.refused(s.call(c.inference, 'Infer', { ...ok, columns: ['nope'] }, a),
      S.INVALID_ARGUMENT, undefined, 'unknown column');
    assert.ok(scan.details.startsWith("Source error: docs: Failed to scan source 'docs': ") &&
      scan.details.includes('"nope"'), scan.details);
    // Another tenant reaches neither the source nor the jobs.
    await s.refused(s.call(c.inference, 'Infer', ok, b), S.NOT_FOUND, undefined, 'tenant B');
    const seenByB = (await s.call(c.job, 'ListJobs', {}, b)).reply.jobs;
    assert.ok(seenByB.every((j) => j.status === 'failed'), JSON.stringify(seenByB));
    assert.ok(seenByB.length <= 1, JSON.stringify(seenByB));
    // Predict keeps its answer.
    await s.refused(s.call(c.inference, 'Predict', { model_id: 'm' }, a), S.UNIMPLEMENTED,
      'Predict is not available in this build', 'predict');
  },
};

p.main(cases);
