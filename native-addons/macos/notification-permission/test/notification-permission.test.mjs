// The built add-on under Node's test runner, on private session buses with and
// without our fake notification service. CTest passes the paths of the add-on and of
// the fake service in VOXL_NOTIFICATION_ADDON and VOXL_FAKE_NOTIFICATION_SERVICE.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

const addonPath = process.env.VOXL_NOTIFICATION_ADDON;
const servicePath = process.env.VOXL_FAKE_NOTIFICATION_SERVICE;
assert.ok(addonPath && servicePath, 'VOXL_NOTIFICATION_ADDON and VOXL_FAKE_NOTIFICATION_SERVICE must be set');
const permission = createRequire(import.meta.url)(addonPath);

const WAITS = 'QUORVALEN_NOTIFICATION_PERMISSION_WAITS_MS';
const KEYS = ['supported', 'status', 'granted', 'canRequest', 'requiresSettings', 'prompted'];
const GRANTED = { supported: true, status: 'granted', granted: true, canRequest: false, requiresSettings: false, prompted: false };
const DENIED = { supported: true, status: 'denied', granted: false, canRequest: false, requiresSettings: true, prompted: false };
const READ_TIMED_OUT = {
  supported: true, status: 'unknown', granted: false, canRequest: false, requiresSettings: false, prompted: false,
  error: 'Timed out reading notification permission status.',
};

// Programs we start do not need the sanitizer runtime that the test's node may preload.
function childEnvironment() {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return env;
}

// A dbus-daemon of our own, without service activation.
function startBus() {
  const dir = mkdtempSync(path.join(tmpdir(), 'voxl-bus-'));
  const config = path.join(dir, 'session.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const output = execFileSync('dbus-daemon', [`--config-file=${config}`, '--fork', '--print-address=1', '--print-pid=1'],
    { env: childEnvironment(), encoding: 'utf8' });
  const [address, pid] = output.trim().split('\n');
  return {
    address,
    stop() {
      try { process.kill(Number(pid), 'SIGTERM'); } catch { /* already gone */ }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Our fake notification service on `address`; resolves once it owns its name.
function startService(address, ...options) {
  const child = spawn(servicePath, ['--bus', address, ...options], {
    env: childEnvironment(), stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return new Promise((resolve, reject) => {
    let output = '';
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (output.includes('ready\n')) {
        resolve({
          async stop() {
            child.stdin.end();
            assert.equal(await exited, 0, 'the fake service ends cleanly');
          },
        });
      }
    });
    child.once('exit', (code) => reject(new Error(`fake notification service exited with ${code}`)));
  });
}

function assertResult(actual, expected) {
  assert.deepEqual(Object.keys(actual), Object.keys(expected), 'keys in their fixed order');
  assert.deepEqual(actual, expected);
}

function useBus(address) {
  process.env.DBUS_SESSION_BUS_ADDRESS = address;
}

test('exports getStatus and request, nothing else', () => {
  assert.deepEqual(Object.keys(permission), ['getStatus', 'request']);
  assert.equal(typeof permission.getStatus, 'function');
  assert.equal(permission.getStatus.name, 'getStatus');
  assert.equal(permission.request.name, 'request');
});

describe('status follows the notification service', () => {
  let bus;
  before(() => { bus = startBus(); delete process.env[WAITS]; });
  after(() => bus.stop());

  const cases = [
    { name: 'no session bus', service: null, noBus: true, expected: DENIED },
    { name: 'bus without a notification service', service: null, expected: DENIED },
    { name: 'service answering', service: [], expected: GRANTED },
    { name: 'service answering with an error', service: ['--error'], expected: DENIED },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      useBus(c.noBus ? `unix:path=${path.join(tmpdir(), 'voxl-no-bus-here')}` : bus.address);
      const service = c.service ? await startService(bus.address, ...c.service) : null;
      try {
        assertResult(await permission.getStatus(), c.expected);
        // Nothing to prompt for on Linux: request() reports what it found.
        assertResult(await permission.request(), c.expected);
      } finally {
        await service?.stop();
      }
    });
  }

  test('every call asks afresh', async () => {
    useBus(bus.address);
    assertResult(await permission.getStatus(), DENIED);
    const service = await startService(bus.address);
    try {
      assertResult(await permission.getStatus(), GRANTED);
    } finally {
      await service.stop();
    }
    assertResult(await permission.getStatus(), DENIED);
  });

  test('promises resolve, never reject, whatever the arguments and however many at once', async () => {
    useBus(bus.address);
    const service = await startService(bus.address);
    try {
      const calls = [];
      for (const argument of [undefined, null, 'x', 42, {}, () => {}, Symbol('s'), [1, 2]]) {
        calls.push(permission.getStatus(argument), permission.request(argument, argument));
      }
      const settled = await Promise.allSettled(calls);
      for (const outcome of settled) {
        assert.equal(outcome.status, 'fulfilled');
        assertResult(outcome.value, GRANTED);
      }
    } finally {
      await service.stop();
    }
  });
});

describe('a service that answers too late', () => {
  const delayMs = 1200;
  let bus;
  let service;
  before(async () => {
    bus = startBus();
    service = await startService(bus.address, '--delay-ms', String(delayMs));
    useBus(bus.address);
  });
  after(async () => {
    delete process.env[WAITS];
    await service.stop();
    bus.stop();
  });

  test('time-outs resolve with their text; the late answers that follow change nothing', async () => {
    process.env[WAITS] = '150,150';
    const started = Date.now();
    const [status, request] = await Promise.all([permission.getStatus(), permission.request()]);
    assert.ok(Date.now() - started < delayMs, 'resolved when the wait ran out, not when the answer came');
    assertResult(status, READ_TIMED_OUT);
    assertResult(request, READ_TIMED_OUT);  // no prompt after a failed first read

    // Both answers reach the add-on after their calls are gone.
    await sleep(delayMs + 600);

    process.env[WAITS] = `${delayMs * 4},${delayMs * 4}`;
    assertResult(await permission.getStatus(), GRANTED);
  });
});
