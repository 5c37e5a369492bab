// Drives `pelkor --dap 0 program.pk` with the Debug Adapter Protocol client of
// @vscode/debugadapter-testsupport: breakpoints set before configurationDone,
// continuing, stepping, and reading the stack, scopes and variables.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const RUNNER = process.env.PELKOR_RUNNER ||
    path.join(__dirname, '..', '..', '..', 'build', 'tools', 'pelkor', 'pelkor');
const PROGRAM = path.join(__dirname, 'program.pk');

// Starts the runner and resolves once it reports its port on standard error.
function startRunner() {
    return new Promise((resolve, reject) => {
        const child = spawn(RUNNER, ['--dap', '0', PROGRAM], { stdio: ['ignore', 'pipe', 'pipe'] });
        const run = { child, stdout: '', stderr: '' };
        run.exited = new Promise(done => child.on('exit', code => done(code)));
        child.stdout.on('data', d => { run.stdout += d; });
        child.stderr.on('data', d => {
            run.stderr += d;
            const m = /^listening on 127\.0\.0\.1:(\d+)\n/.exec(run.stderr);
            if (m && !run.port) {
                run.port = Number(m[1]);
                resolve(run);
            }
        });
        child.on('error', reject);
        child.on('exit', code => { if (!run.port) reject(new Error(`runner exited ${code}: ${run.stderr}`)); });
    });
}

async function connect(run) {
    const dc = new DebugClient('unused', 'unused', 'pelkor');
    await dc.start(run.port);
    return dc;
}

async function locals(dc, frameId) {
    const scopes = await dc.scopesRequest({ frameId });
    assert.equal(scopes.body.scopes[0].name, 'Locals');
    const vars = await dc.variablesRequest({ variablesReference: scopes.body.scopes[0].variablesReference });
    return Object.fromEntries(vars.body.variables.map(v => [v.name, v]));
}

// Events may come in the same packet as the response before them, so every
// wait is set up before the request that leads to the event.
async function stoppedAfter(dc, request, reason, line) {
    const stopped = dc.waitForEvent('stopped');
    await request();
    const event = await stopped;
    assert.equal(event.body.reason, reason);
    const trace = await dc.stackTraceRequest({ threadId: event.body.threadId });
    assert.equal(trace.body.stackFrames[0].line, line, `stopped at line ${trace.body.stackFrames[0].line}`);
    return trace.body;
}

test('breakpoints, steps, stack and variables', { timeout: 30000 }, async () => {
    const run = await startRunner();
    const dc = await connect(run);
    try {
        // Breakpoints sent before configurationDone hold from Main's first line.
        const configured = dc.waitForEvent('initialized').then(async () => {
            const set = await dc.setBreakpointsRequest({
                source: { path: PROGRAM }, breakpoints: [{ line: 7 }, { line: 2 }],
            });
            assert.deepEqual(set.body.breakpoints.map(b => [b.verified, b.line]), [[true, 7], [true, 2]]);
            return stoppedAfter(dc, () => dc.configurationDoneRequest(), 'breakpoint', 7);
        });
        let [stack] = await Promise.all([configured, dc.launch({ program: PROGRAM })]);
        assert.equal(stack.stackFrames[0].name, 'Main');
        assert.equal(stack.stackFrames[0].source.path, PROGRAM);

        // The continue response is all the client hears of the resume.
        let continuedEvents = 0;
        dc.on('continued', () => { continuedEvents++; });
        stack = await stoppedAfter(dc, () => dc.continueRequest({ threadId: 0 }), 'breakpoint', 2);
        assert.equal(continuedEvents, 0);
        assert.deepEqual(stack.stackFrames.map(f => [f.name, f.line]), [['Scale', 2], ['Main', 9]]);
        assert.equal(stack.totalFrames, 2);
        let vars = await locals(dc, 0);
        assert.equal(vars.value.value, '3');
        assert.equal(vars.value.type, 'int');
        assert.equal(vars.factor.value, '2');

        await stoppedAfter(dc, () => dc.nextRequest({ threadId: 0 }), 'step', 3);
        vars = await locals(dc, 0);
        assert.equal(vars.scaled.value, '6');

        // Out of Scale: the rest of line 9 has no line event of its own.
        stack = await stoppedAfter(dc, () => dc.stepOutRequest({ threadId: 0 }), 'step', 10);
        assert.equal(stack.stackFrames.length, 1);
        vars = await locals(dc, 0);
        assert.equal(vars.total.value, '6');
        assert.equal(vars.items.value, 'array(5)');
        assert.equal(vars.items.indexedVariables, 5);
        assert.equal(vars.point.indexedVariables, 2);

        const point = await dc.variablesRequest({ variablesReference: vars.point.variablesReference });
        assert.deepEqual(point.body.variables.map(v => [v.name, v.value]), [['x', '3'], ['y', '4']]);
        // A page of the array: two elements from index 1.
        const page = await dc.variablesRequest({
            variablesReference: vars.items.variablesReference, start: 1, count: 2,
        });
        assert.deepEqual(page.body.variables.map(v => [v.name, v.value]), [['[1]', '20'], ['[2]', '30']]);
        const all = await dc.variablesRequest({ variablesReference: vars.items.variablesReference });
        assert.equal(all.body.variables.length, 5);

        const evaluated = await dc.evaluateRequest({ expression: 'items[4]', frameId: 0 });
        assert.equal(evaluated.body.result, '50');

        const exited = dc.waitForEvent('exited');
        const terminated = dc.waitForEvent('terminated');
        await dc.continueRequest({ threadId: 0 });
        assert.equal((await exited).body.exitCode, 0);
        await terminated;
        assert.equal(await run.exited, 0);
        assert.equal(run.stdout, '6\n');
    } finally {
        dc.stopAdapter();
        run.child.kill();
    }
});

test('a client that counts lines from 0, stepping into a call', { timeout: 30000 }, async () => {
    const run = await startRunner();
    const dc = await connect(run);
    try {
        const initialized = dc.waitForEvent('initialized');
        const init = await dc.initializeRequest({ adapterID: 'pelkor', linesStartAt1: false, columnsStartAt1: false });
        assert.equal(init.body.supportsConfigurationDoneRequest, true);
        await initialized;
        // Line 8 counted from 0 is the call on line 9.
        const set = await dc.setBreakpointsRequest({ source: { path: PROGRAM }, breakpoints: [{ line: 8 }] });
        assert.equal(set.body.breakpoints[0].line, 8);
        let stack = await stoppedAfter(dc, () => dc.configurationDoneRequest(), 'breakpoint', 8);
        assert.equal(stack.stackFrames[0].column, 0);
        // Into the call: its first line event is the function's own line.
        stack = await stoppedAfter(dc, () => dc.stepInRequest({ threadId: 0 }), 'step', 0);
        assert.deepEqual(stack.stackFrames.map(f => [f.name, f.line]), [['Scale', 0], ['Main', 8]]);

        const exited = dc.waitForEvent('exited');
        await dc.disconnectRequest({});
        assert.equal((await exited).body.exitCode, 0);
        assert.equal(await run.exited, 0);
    } finally {
        dc.stopAdapter();
        run.child.kill();
    }
});
