// What the Windows tests under Wine share: running a Windows program, Wine's
// view of a Linux path, and the player's service as `sc.exe query` shows it.
// Wine comes from PATH and WINEPREFIX from the environment.
import { spawn } from 'node:child_process';

// Wine starts processes slowly, services.exe's first time most of all.
export const kWineTimeoutMs = 120000;
export const kService = 'TavrelDirectory';

// A Linux path as Wine's drive Z: names it.
export const winPath = (p) => 'Z:' + p.replaceAll('/', '\\');

// Runs a Windows program under Wine; resolves to { status, out, err }.
export function wine(args, { stdin = '', cwd, env } = {}) {
  return new Promise((resolveRun, reject) => {
    const child = spawn('wine', args, { cwd, env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    // Wine's own background processes may hold on to the pipes: they are
    // let go of as well.
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      child.stdout.destroy();
      child.stderr.destroy();
    }, kWineTimeoutMs);
    child.on('error', reject);
    child.on('close', (status) => {
      clearTimeout(timer);
      resolveRun({ status, out: out.replaceAll('\r\n', '\n'), err });
    });
    child.stdin.end(stdin);
  });
}

// `sc query` of the player's service: { state, exitCode, serviceExitCode },
// or null when it is not registered.
export async function queryService() {
  const r = await wine(['sc.exe', 'query', kService]);
  if (r.status !== 0) return null;
  const field = (name) => {
    const m = r.out.match(new RegExp(`${name}\\s*:\\s*(\\d+)\\s*(\\w*)`));
    return m ? { n: Number(m[1]), word: m[2] } : null;
  };
  return {
    state: field('STATE')?.word,
    exitCode: field('WIN32_EXIT_CODE')?.n,
    serviceExitCode: field('SERVICE_EXIT_CODE')?.n,
  };
}
