// Calls EvalService's calibration evaluation of a running tavro-server with
// @grpc/grpc-js and our own .proto files; golden tables are made with
// CREATE TABLE AS over Flight SQL in the same tenant's session.
// Usage: node eval_client.js <port> <case> [args...]
'use strict';
const fs = require('fs');
const path = require('path');
const protoLoader = require('@grpc/proto-loader');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const { grpc, assert } = p;
const S = grpc.status;
const args = process.argv.slice(4);

const protoDir = path.join(__dirname, '..', '..', 'wire', 'proto');
const definition = protoLoader.loadSync(['tavro/v1/catalog.proto', 'tavro/v1/eval.proto'],
  { keepCase: true, longs: String, enums: String, bytes: Buffer, defaults: true, oneofs: true,
    includeDirs: [protoDir] });
const v1 = grpc.loadPackageDefinition(definition).tavro.v1;
const TENANT = '6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f';
const kBig = 64 * 1024 * 1024;

function clients(port) {
  const address = `127.0.0.1:${port}`;
  const creds = grpc.credentials.createInsecure();
  const options = { 'grpc.max_receive_message_length': kBig };
  return { catalog: new v1.catalog.CatalogService(address, creds, options),
           eval: new v1.eval.EvalService(address, creds, options) };
}

function call(client, method, request, md, options) {
  return new Promise((resolve, reject) => {
    let header = null;
    const c = client[method](request || {}, md || new grpc.Metadata(), options || {},
      (err, reply) => (err ? reject(err) : resolve({ reply, header })));
    c.on('metadata', (m) => { header = m; });
  });
}

async function session(port) {
  const c = clients(port);
  const { header } = await call(c.catalog, 'SetTenant', { tenant: { id: TENANT } });
  const id = header.get('tavro-session-id')[0];
  const md = new grpc.Metadata();
  md.set('tavro-session-id', id);
  const f = p.connect(port, { 'tavro-session-id': id });
  const update = async (sql) => p.doPut(f, [{
    flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query: sql })) }]);
  return { c, md, update };
}

// A call's reply, or its status code and text.
async function outcome(promise) {
  return promise.then(({ reply }) => ({ reply }),
    (e) => ({ error: { code: e.code, details: e.details } }));
}

const cases = {
  // args = input JSON, output JSON. The input holds the statements that make
  // the golden tables and the calls to make; each call is made twice and
  // its run's per-record rows are read back.
  async calibration(port) {
    const input = JSON.parse(fs.readFileSync(args[0], 'utf8'));
    const { c, md, update } = await session(port);
    for (const sql of input.statements) await update(sql);
    const results = [];
    for (const request of input.calls) {
      const first = await outcome(call(c.eval, 'EvalCalibration', request, md));
      const second = await outcome(call(c.eval, 'EvalCalibration', request, md));
      let perQuery = null;
      if (first.reply) {
        perQuery = (await call(c.eval, 'EvalPerQuery',
          { eval_run_id: first.reply.eval_run_id }, md)).reply.rows;
      }
      results.push({ first, second, per_query: perQuery });
    }
    fs.writeFileSync(args[1], JSON.stringify(results));
  },

  // args = input JSON, output JSON. The input holds the statements that
  // make the golden tables and the calls to make, as [method, request];
  // a call whose reply names a run is followed by EvalPerQuery of it.
  async full(port) {
    const input = JSON.parse(fs.readFileSync(args[0], 'utf8'));
    const { c, md, update } = await session(port);
    for (const sql of input.statements) await update(sql);
    const out = [];
    for (const [method, request] of input.calls) {
      const result = await outcome(call(c.eval, method, request, md));
      if (result.reply && result.reply.eval_run_id) {
        result.per_query = (await call(c.eval, 'EvalPerQuery',
          { eval_run_id: result.reply.eval_run_id }, md)).reply.rows;
      }
      out.push(result);
    }
    fs.writeFileSync(args[1], JSON.stringify(out));
  },

  // args = output JSON. Each method with its refusals in their order, then
  // calls that reach the work; the outcome of every call, in order.
  async service(port) {
    const { c, md, update } = await session(port);
    await update("CREATE TABLE gold AS SELECT 'q1' AS query_id, 'fox' AS query_text, " +
      "'d1' AS relevant_id");
    const calls = [
      ['EvalEmbeddings', {}],
      ['EvalEmbeddings', { source_id: 's' }],
      ['EvalEmbeddings', { source_id: 'nowhere', golden_source: 'gold', k: 3,
        method: { exact: {} } }],
      ['EvalCompare', { source_id: 's', golden_source: 'gold', embedding_tables: ['a'] }],
      ['EvalCompare', { golden_source: 'gold', embedding_tables: ['a', 'b'] }],
      ['EvalCompare', { source_id: 'nowhere', golden_source: 'gold', embedding_tables: ['a', 'a'] }],
      ['EvalInference', { task: 'EVAL_TASK_UNSPECIFIED' }],
      ['EvalInference', { model_id: 'm' }],
      ['EvalInference', { model_id: 'm', source_id: 's' }],
      ['EvalInference', { model_id: 'm', source_id: 's', golden_source: 'g' }],
      ['EvalInference', { model_id: 'm', source_id: 's', golden_source: 'g', label_column: 'l' }],
      ['EvalInference', { model_id: 'm', source_id: 's', golden_source: 'g', label_column: 'l',
        columns: ['c'], task: 0 }],
      ['EvalInference', { model_id: 'm', source_id: 's', golden_source: 'g', label_column: 'l',
        columns: ['c'], task: 3 }],
      ['EvalInference', { model_id: 'm', source_id: 's', golden_source: 'g', label_column: 'l',
        columns: ['c'], task: -1 }],
      ['EvalInference', { model_id: 'm', source_id: 's', golden_source: 'gold', label_column: 'l',
        columns: ['c'], task: 'EVAL_TASK_CLASSIFICATION' }],
      ['EvalCalibration', { source_id: 's' }],
      ['EvalPerQuery', {}],
      ['EvalPerQuery', { eval_run_id: 'no-such-run' }],
    ];
    const out = [];
    for (const [method, request] of calls) out.push(await outcome(call(c.eval, method, request, md)));
    fs.writeFileSync(args[0], JSON.stringify(out));
  },

  // args = rows, ready marker, go marker. A table of that many Gaussian
  // records in one cohort; its evaluation is cancelled once the server
  // scores it (the test writes the go marker then), and a small one must
  // then be served by the one handler thread within its wait.
  async cancelled(port) {
    const n = Number(args[0]);
    const { c, md, update } = await session(port);
    await update(`CREATE TABLE big AS SELECT 'r' || i AS record_id, (i % 7) * 0.5::DOUBLE AS ` +
                 `mean, 1.0::DOUBLE + (i % 3) AS sd, (i % 11) * 0.25::DOUBLE AS outcome ` +
                 `FROM range(${n}) t(i)`);
    await update(`CREATE TABLE small AS SELECT 'a' AS record_id, 0.0::DOUBLE AS mean, ` +
                 `1.0::DOUBLE AS sd, 0.5::DOUBLE AS outcome`);
    const cohorts = {};
    for (let i = 0; i < n; ++i) cohorts[`r${i}`] = { tags: { all: 'yes' } };
    fs.writeFileSync(args[1], 'ready');
    let bigDone = null;
    const big = c.eval.EvalCalibration({ source_id: 's', golden_source: 'big',
      shape: 'CALIBRATION_SHAPE_GAUSSIAN', cohorts }, md, (err) => {
      bigDone = err ? err.code : S.OK;
      if (!fs.existsSync(args[2])) console.error(`the large call ended early: ${err && err.details}`);
    });
    while (!fs.existsSync(args[2])) {
      if (bigDone !== null) throw new Error('the large call ended before it was cancelled');
      await new Promise((r) => setTimeout(r, 20));
    }
    big.cancel();
    const start = Date.now();
    const { reply } = await call(c.eval, 'EvalCalibration',
      { source_id: 's', golden_source: 'small', shape: 'CALIBRATION_SHAPE_GAUSSIAN' }, md);
    const took = Date.now() - start;
    assert.strictEqual(reply.summary.n, '1');
    assert.ok(took < 5000, `the next call took ${took} ms`);
    assert.strictEqual(bigDone, S.CANCELLED);
  },
};

p.main(cases);
