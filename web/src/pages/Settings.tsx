// System settings: inbound mode, core control, password, backup and restore,
// updates and the audit log.
import { FormEvent, useEffect, useRef, useState } from 'react';
import { api, AUTH_KEY } from '../api';
import { fmtRelative } from '../format';
import { navigate } from '../router';
import { Card, downloadText, Field, LoadError, useLoad, useToast } from '../ui';

export default function Settings() {
  return (
    <>
      <InboundModeCard />
      <CoreCard />
      <SwitchesCard />
      <PasswordCard />
      <BackupCard />
      <UpdateCard />
      <AuditCard />
    </>
  );
}

interface ModeStatus {
  active: string;
  desired: string;
  pendingRestart: boolean;
  autoRestart: boolean;
  platform: string;
  nativeSupported: boolean;
  willRestart?: boolean;
  message?: string;
}

const MODE_TEXT: Record<string, { title: string; confirm: string }> = {
  native: {
    title: 'NATIVE (1 tầng)',
    confirm:
      'Chuyển sang NATIVE (1 tầng)? mihomo tự nghe trên các cổng, tường lửa nftables chỉ cho IP trong whitelist vào cổng whitelist. Dịch vụ cần khởi động lại; các kết nối đang mở sẽ bị ngắt.',
  },
  edge: {
    title: 'EDGE (2 tầng)',
    confirm:
      'Chuyển sang EDGE (2 tầng)? Quenlar nghe trên các cổng, xác thực máy khách rồi chuyển tiếp vào mihomo. Dịch vụ cần khởi động lại; các kết nối đang mở sẽ bị ngắt.',
  },
};

export function InboundModeCard() {
  const [switching, setSwitching] = useState(false);
  const st = useLoad(() => api.get<ModeStatus>('/api/inbound/mode'), [], 15000, switching);
  const [note, setNote] = useState('');
  const toast = useToast();
  const cancel = useRef(false);
  useEffect(() => () => void (cancel.current = true), []);

  const choose = async (mode: string) => {
    if (!st.data || mode === st.data.desired) return;
    if (!window.confirm(MODE_TEXT[mode].confirm)) return;
    setSwitching(true);
    setNote('');
    try {
      const r = await api.put<ModeStatus>('/api/inbound/mode', { mode });
      st.set(r);
      if (r.willRestart) {
        setNote('Đang khởi động lại dịch vụ…');
        let ok = false;
        for (let i = 0; i < 45 && !cancel.current; i++) {
          await new Promise((res) => setTimeout(res, i === 0 ? 2500 : 2000));
          try {
            const s = await api.get<ModeStatus>('/api/inbound/mode');
            st.set(s);
            if (s.active === mode) {
              ok = true;
              break;
            }
          } catch {
            /* the service is restarting */
          }
        }
        setNote(ok ? '' : 'Dịch vụ chưa chạy lại ở chế độ mới — hãy kiểm tra nhật ký dịch vụ.');
        if (ok) toast.ok('Đã chuyển chế độ');
      } else if (r.pendingRestart) {
        setNote(r.message ?? '');
      }
    } catch (e) {
      toast.err(e);
    } finally {
      setSwitching(false);
    }
  };

  return (
    <Card title="Chế độ inbound">
      {st.error && !st.data && <LoadError error={st.error} retry={st.reload} />}
      {st.data && (
        <>
          <p>
            Đang chạy: <strong>{MODE_TEXT[st.data.active]?.title ?? st.data.active}</strong>
            {st.data.pendingRestart && <span className="pill warn">chờ khởi động lại → {st.data.desired}</span>}
          </p>
          <div className="mode-choices">
            <button
              type="button"
              className={st.data.desired === 'native' ? 'choice on' : 'choice'}
              disabled={!st.data.nativeSupported || switching}
              aria-pressed={st.data.desired === 'native'}
              onClick={() => choose('native')}
            >
              <strong>NATIVE (1 tầng)</strong>
              <span>{st.data.nativeSupported ? 'mihomo nghe trực tiếp, nftables lọc IP' : 'Chỉ khả dụng trên máy chủ Linux'}</span>
            </button>
            <button
              type="button"
              className={st.data.desired === 'edge' ? 'choice on' : 'choice'}
              disabled={switching}
              aria-pressed={st.data.desired === 'edge'}
              onClick={() => choose('edge')}
            >
              <strong>EDGE (2 tầng)</strong>
              <span>Quenlar xác thực rồi chuyển vào mihomo</span>
            </button>
          </div>
          {note && <p className="muted">{note}</p>}
        </>
      )}
    </Card>
  );
}

function CoreCard() {
  const sniffer = useLoad(() => api.get<{ enable: boolean }>('/api/sniffer-config'));
  const toast = useToast();
  const [output, setOutput] = useState<{ ok: boolean; output: string } | null>(null);
  const run = async (what: 'restart' | 'check') => {
    try {
      if (what === 'restart') {
        if (!window.confirm('Khởi động lại mihomo? Các kết nối đang mở sẽ bị ngắt.')) return;
        await api.post('/api/mihomo/restart');
        toast.ok('Đã khởi động lại mihomo');
      } else {
        setOutput(await api.post<{ ok: boolean; output: string }>('/api/mihomo/check'));
      }
    } catch (e) {
      toast.err(e);
    }
  };
  const setSniffer = async (on: boolean) => {
    try {
      sniffer.set(await api.put<{ enable: boolean }>('/api/sniffer-config', { enable: on }));
      await api.post('/api/mihomo/reload');
      toast.ok('Đã lưu và tải lại cấu hình');
    } catch (e) {
      toast.err(e);
    }
  };
  return (
    <Card title="mihomo">
      {sniffer.error ? (
        <LoadError error={sniffer.error} retry={sniffer.reload} />
      ) : (
        <label className="check">
          <input type="checkbox" checked={!!sniffer.data?.enable} disabled={!sniffer.data} onChange={(e) => setSniffer(e.target.checked)} />
          Bật sniffer (nhận diện tên miền từ TLS/HTTP)
        </label>
      )}
      <div className="actions">
        <button type="button" onClick={() => run('check')}>
          Kiểm tra cấu hình
        </button>
        <button type="button" className="danger" onClick={() => run('restart')}>
          Khởi động lại mihomo
        </button>
      </div>
      {output && (
        <pre className={output.ok ? 'output ok' : 'output bad'} data-testid="check-output">
          {output.ok ? 'Cấu hình hợp lệ\n' : 'Cấu hình lỗi\n'}
          {output.output}
        </pre>
      )}
    </Card>
  );
}

interface FlagSwitch {
  path: string;
  name: string;
  label: string;
  risk: string;
  on: string;
  off: string;
}

const SWITCHES: FlagSwitch[] = [
  {
    path: '/api/local-access-config',
    name: 'localAccess',
    label: 'Cho phép máy khách proxy truy cập địa chỉ của chính máy chủ',
    risk: 'Rủi ro: khi bật, ai dùng được cổng proxy cũng tới được các dịch vụ chỉ nghe nội bộ trên máy chủ (bảng điều khiển, cơ sở dữ liệu, mạng LAN). Chỉ bật khi thật cần.',
    on: 'Đã cho phép truy cập địa chỉ của máy chủ',
    off: 'Đã chặn truy cập địa chỉ của máy chủ',
  },
  {
    path: '/api/access-log-config',
    name: 'accessLog',
    label: 'Ghi nhật ký truy cập (mỗi kết nối một dòng)',
    risk: 'Rủi ro: nhật ký dịch vụ sẽ chứa địa chỉ máy khách và tên miền họ truy cập, và lớn nhanh khi lưu lượng cao.',
    on: 'Đã bật nhật ký truy cập',
    off: 'Đã tắt nhật ký truy cập',
  },
];

function FlagSwitchRow({ sw }: { sw: FlagSwitch }) {
  const flag = useLoad(() => api.get<{ enable: boolean }>(sw.path));
  const [busy, setBusy] = useState(false);
  const toast = useToast();
  const riskId = `${sw.name}-risk`;
  const change = async (on: boolean) => {
    setBusy(true);
    try {
      flag.set(await api.put<{ enable: boolean }>(sw.path, { enable: on }));
      toast.ok(on ? sw.on : sw.off);
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(false);
    }
  };
  if (flag.error && !flag.data) return <LoadError error={flag.error} retry={flag.reload} />;
  return (
    <div className="switch-row">
      <label className="check">
        <input
          type="checkbox"
          role="switch"
          name={sw.name}
          aria-describedby={riskId}
          checked={!!flag.data?.enable}
          disabled={!flag.data || busy}
          onChange={(e) => change(e.target.checked)}
        />
        {sw.label}
      </label>
      <p className="hint" id={riskId}>
        {sw.risk}
      </p>
    </div>
  );
}

function SwitchesCard() {
  return (
    <Card title="Truy cập nội bộ & nhật ký">
      {SWITCHES.map((sw) => (
        <FlagSwitchRow key={sw.path} sw={sw} />
      ))}
    </Card>
  );
}

export function passwordError(next: string, again: string): string | undefined {
  if ([...next].length < 8) return 'Mật khẩu mới phải có ít nhất 8 ký tự';
  if (next !== again) return 'Mật khẩu nhập lại không khớp';
  return undefined;
}

function PasswordCard() {
  const [oldPassword, setOld] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [error, setError] = useState('');
  const toast = useToast();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const msg = !oldPassword ? 'Nhập mật khẩu hiện tại' : passwordError(next, again);
    setError(msg ?? '');
    if (msg) return;
    try {
      await api.post('/api/change-password', { oldPassword, newPassword: next });
    } catch (err) {
      toast.err(err);
      return;
    }
    // Every session has ended with the change, this one included.
    localStorage.removeItem(AUTH_KEY);
    navigate('/login');
  };
  return (
    <Card title="Đổi mật khẩu quản trị">
      <form onSubmit={submit} noValidate className="form-grid" aria-label="Đổi mật khẩu">
        <Field label="Mật khẩu hiện tại">
          <input name="oldPassword" type="password" autoComplete="current-password" value={oldPassword} onChange={(e) => setOld(e.target.value)} />
        </Field>
        <Field label="Mật khẩu mới (ít nhất 8 ký tự)">
          <input name="newPassword" type="password" autoComplete="new-password" value={next} onChange={(e) => setNext(e.target.value)} />
        </Field>
        <Field label="Nhập lại mật khẩu mới">
          <input name="newPassword2" type="password" autoComplete="new-password" value={again} onChange={(e) => setAgain(e.target.value)} />
        </Field>
        {error && (
          <div className="form-error" role="alert">
            {error}
          </div>
        )}
        <div className="actions">
          <button type="submit" className="primary">
            Đổi mật khẩu
          </button>
        </div>
      </form>
    </Card>
  );
}

interface RestoreResp {
  upstreams: number;
  ports: number;
  profiles: number;
  domainRules: number;
  whitelist: number;
  resourceProxies: number;
  neverBypass: number;
  autoBypassed: number;
}

/** Parses a restore document; undefined when the text is not JSON. */
export function parseBackup(text: string): unknown | undefined {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : undefined;
  } catch {
    return undefined;
  }
}

function BackupCard() {
  const toast = useToast();
  const [text, setText] = useState('');
  const [result, setResult] = useState<RestoreResp | null>(null);
  const backup = async () => {
    try {
      const doc = await api.get<unknown>('/api/backup');
      downloadText('quenlar-backup.json', JSON.stringify(doc, null, 2), 'application/json');
      toast.ok('Đã tải bản sao lưu');
    } catch (e) {
      toast.err(e);
    }
  };
  const pick = async (f: File | undefined) => {
    if (f) setText(await f.text());
  };
  const restore = async () => {
    const doc = parseBackup(text);
    if (doc === undefined) {
      toast.err('File khôi phục không phải JSON hợp lệ');
      return;
    }
    if (!window.confirm('Khôi phục sẽ thay thế toàn bộ cấu hình hiện tại bằng nội dung bản sao lưu. Tiếp tục?')) return;
    try {
      setResult(await api.post<RestoreResp>('/api/restore', doc));
      toast.ok('Đã khôi phục cấu hình');
    } catch (e) {
      toast.err(e);
    }
  };
  return (
    <Card title="Sao lưu & khôi phục">
      <div className="actions">
        <button type="button" onClick={backup}>
          Tải bản sao lưu
        </button>
      </div>
      <Field label="Chọn file sao lưu">
        <input type="file" accept="application/json,.json" onChange={(e) => pick(e.target.files?.[0])} />
      </Field>
      <Field label="hoặc dán nội dung">
        <textarea name="restore" rows={4} value={text} onChange={(e) => setText(e.target.value)} spellCheck={false} />
      </Field>
      <div className="actions">
        <button type="button" className="danger" onClick={restore} disabled={!text.trim()}>
          Khôi phục
        </button>
      </div>
      {result && (
        <p className="ok" data-testid="restore-result">
          Đã khôi phục: {result.upstreams} upstream, {result.ports} cổng, {result.profiles} bộ luật, {result.whitelist} IP whitelist.
        </p>
      )}
    </Card>
  );
}

interface UpdateCheck {
  currentVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  mandatory: boolean;
  canUpgrade: boolean;
  minUpgradeFrom?: string;
  publishedAt: string;
  releaseNotes: string;
  artifact?: { size?: number };
}
interface UpdateStatus {
  state: string;
  progress: number;
  error?: string;
  version?: string;
}

const UPDATE_STATES: Record<string, string> = {
  downloading: 'Đang tải xuống',
  verifying: 'Đang xác minh',
  swapping: 'Đang cài đặt',
  pending: 'Đang chờ trình cập nhật',
  restarting: 'Đang khởi động lại',
};

function UpdateCard() {
  const toast = useToast();
  const [check, setCheck] = useState<UpdateCheck | null>(null);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState('');
  const stop = useRef(false);
  useEffect(() => () => void (stop.current = true), []);

  const doCheck = async () => {
    setBusy(true);
    try {
      setCheck(await api.get<UpdateCheck>('/api/update/check'));
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(false);
    }
  };
  const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
  const waitVersion = async (target: string, deadline: number) => {
    setProgress('Đang khởi động lại…');
    while (!stop.current && Date.now() < deadline) {
      try {
        const v = await api.get<{ version: string }>('/api/version');
        if (v.version === target) {
          window.location.reload();
          return;
        }
      } catch {
        /* restarting */
      }
      await sleep(2000);
    }
    if (!stop.current) setProgress('Cập nhật lâu hơn dự kiến');
  };
  const apply = async () => {
    if (!check) return;
    const target = check.latestVersion;
    setBusy(true);
    try {
      await api.post('/api/update/apply', { targetVersion: target });
    } catch (e) {
      toast.err(e);
      setBusy(false);
      return;
    }
    const deadline = Date.now() + 5 * 60 * 1000;
    while (!stop.current && Date.now() < deadline) {
      let s: UpdateStatus;
      try {
        s = await api.get<UpdateStatus>('/api/update/status');
      } catch {
        await waitVersion(target, deadline);
        return;
      }
      if (s.state === 'error') {
        setProgress(s.error || 'Lỗi không xác định.');
        setBusy(false);
        return;
      }
      if (s.state === 'restarting' || s.state === 'done' || s.state === 'complete') {
        await waitVersion(target, deadline);
        return;
      }
      const label = UPDATE_STATES[s.state] ?? s.state;
      setProgress(s.state === 'downloading' ? `${label} ${Math.round((s.progress ?? 0) * (s.progress <= 1 ? 100 : 1))}%` : label);
      await sleep(1000);
    }
    if (!stop.current) setProgress('Cập nhật lâu hơn dự kiến');
    setBusy(false);
  };
  const size = check?.artifact?.size;
  return (
    <Card title="Cập nhật">
      <div className="actions">
        <button type="button" onClick={doCheck} disabled={busy}>
          Kiểm tra cập nhật
        </button>
      </div>
      {check && (
        <div className="update">
          <p>
            Phiên bản hiện tại <strong>{check.currentVersion}</strong>, mới nhất <strong>{check.latestVersion}</strong>
            {check.mandatory && <span className="pill warn">bắt buộc</span>}
            {size ? ` · ${(size / 1024 / 1024).toFixed(1)} MB` : ''}
          </p>
          {!check.canUpgrade && (
            <p className="warn">
              Phiên bản hiện tại thấp hơn {check.minUpgradeFrom}: cần cài đặt thủ công bản mới.
            </p>
          )}
          {check.releaseNotes && <pre className="output">{check.releaseNotes}</pre>}
          {check.updateAvailable && check.canUpgrade && (
            <button type="button" className="primary" onClick={apply} disabled={busy}>
              Cập nhật lên {check.latestVersion}
            </button>
          )}
          {!check.updateAvailable && <p className="muted">Bạn đang dùng phiên bản mới nhất.</p>}
        </div>
      )}
      {progress && <p data-testid="update-progress">{progress}</p>}
    </Card>
  );
}

interface AuditEntry {
  id: string;
  ts: string;
  actor: string;
  action: string;
  detail: string;
}

function AuditCard() {
  const audit = useLoad(() => api.get<AuditEntry[]>('/api/audit'));
  return (
    <Card title="Nhật ký quản trị">
      {audit.error && <LoadError error={audit.error} retry={audit.reload} />}
      {audit.data && (
        <div className="table-wrap short" tabIndex={0} role="region" aria-label="Nhật ký quản trị">
          <table className="table" aria-label="Nhật ký quản trị">
            <thead>
              <tr>
                <th>Lúc</th>
                <th>Người</th>
                <th>Hành động</th>
                <th>Chi tiết</th>
              </tr>
            </thead>
            <tbody>
              {audit.data.map((a) => (
                <tr key={a.id}>
                  <td title={a.ts}>{fmtRelative(Date.parse(a.ts))}</td>
                  <td>{a.actor}</td>
                  <td>{a.action}</td>
                  <td className="muted detail">{a.detail}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Card>
  );
}
