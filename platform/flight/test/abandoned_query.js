// Clients of a query that computes for minutes before its first row: one that
// is killed while it waits, one whose deadline passes, and one that asks a
// small question and times the answer.
'use strict';
const p = require('./flight_peer');
const { grpc, assert } = p;
const S = grpc.status;

const kBlockingSql = 'SELECT sum(a.x * b.x) FROM range(200000) a(x), range(200000) b(x)';

async function ticketFor(c, query) {
  const info = await p.unary(c, 'GetFlightInfo',
    p.cmdDescriptor(p.command('CommandStatementQuery', { query })));
  return info.endpoint[0].ticket.ticket;
}

const cases = {
  // Starts the query and waits for rows that never come; the test kills
  // this process once it has printed "started".
  async blocking(port) {
    const c = p.connect(port, { 'x-test-scope': 'blocking' });
    const ticket = await ticketFor(c, kBlockingSql);
    const call = c.client.DoGet({ ticket }, c.md);
    call.on('data', () => {});
    call.on('error', () => {});
    process.stdout.write('started\n');
    await new Promise(() => {});
  },

  // The call's deadline passes while the query computes.
  async deadline(port) {
    const c = p.connect(port, { 'x-test-scope': 'deadline' });
    const ticket = await ticketFor(c, kBlockingSql);
    await new Promise((resolve, reject) => {
      const call = c.client.DoGet({ ticket }, c.md, { deadline: Date.now() + 2000 });
      call.on('data', () => {});
      call.on('error', (err) => (err.code === S.DEADLINE_EXCEEDED ? resolve()
        : reject(new Error(`expected DEADLINE_EXCEEDED, got ${err.code}: ${err.details}`))));
      call.on('end', () => reject(new Error('the blocking query finished within its deadline')));
    });
    c.client.close();
  },

  // A small query answers at once, whatever other clients left behind.
  async answer(port) {
    const c = p.connect(port, { 'x-test-scope': 'answer' });
    // Connect first, so that only the server's own delay is timed.
    await new Promise((resolve, reject) => c.client.waitForReady(Date.now() + 5000,
      (err) => (err ? reject(err) : resolve())));
    const started = Date.now();
    const deadline = { deadline: started + 10000 };
    const info = await new Promise((resolve, reject) => c.client.GetFlightInfo(
      p.cmdDescriptor(p.command('CommandStatementQuery', { query: 'SELECT 43 AS answer' })), c.md,
      deadline, (err, res) => (err ? reject(err) : resolve(res))));
    const messages = await new Promise((resolve, reject) => {
      const out = [];
      const call = c.client.DoGet({ ticket: info.endpoint[0].ticket.ticket }, c.md, deadline);
      call.on('data', (m) => out.push(m));
      call.on('error', reject);
      call.on('end', () => resolve(out));
    });
    const elapsed = Date.now() - started;
    const table = p.tableOf(messages);
    assert.strictEqual(Number(p.rows(table)[0].answer), 43);
    assert.ok(elapsed < 1500, `SELECT 43 took ${elapsed} ms`);
    c.client.close();
  },
};

p.main(cases);
