// The Basic face: the one-form setup of the whole gateway.
import { useState } from 'react';
import { api, SimpleChangeSet, SimpleConfig, SimpleSaveResult } from '../api';
import { Card, CopyButton, Field, LoadError, Loading, useLoad, useToast } from '../ui';

interface Suggestion {
  cidr: string;
  label: string;
  note: string;
}

const TYPES = [
  ['http', 'HTTP'],
  ['socks5', 'SOCKS5'],
];

function TypeSelect({ value, onChange, label }: { value: string; onChange: (v: string) => void; label: string }) {
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {TYPES.map(([v, l]) => (
        <option key={v} value={v}>
          {l}
        </option>
      ))}
    </select>
  );
}

const SAVE_VERBS: [keyof Pick<SimpleSaveResult, 'created' | 'changed' | 'removed'>, string][] = [
  ['created', 'Đã tạo'],
  ['changed', 'Đã sửa'],
  ['removed', 'Đã xoá'],
];

/** One line per kind of change a save made ("Đã tạo: upstream a, b; cổng 20000"); none when nothing changed. */
export function saveSummary(r: Partial<Pick<SimpleSaveResult, 'created' | 'changed' | 'removed'>>): string[] {
  const lines: string[] = [];
  for (const [key, verb] of SAVE_VERBS) {
    const set: SimpleChangeSet | undefined = r[key];
    const parts: string[] = [];
    const ups = set?.upstreams ?? [];
    const ports = set?.ports ?? [];
    if (ups.length) parts.push(`${ups.length} upstream (${ups.map((u) => u.name || u.id).join(', ')})`);
    if (ports.length) parts.push(`${ports.length} cổng (${ports.map((p) => p.portNumber).join(', ')})`);
    if (parts.length) lines.push(`${verb}: ${parts.join('; ')}`);
  }
  return lines;
}

export default function Basic() {
  const cfg = useLoad(() => api.get<SimpleConfig>('/api/simple/config'));
  const sugg = useLoad(() => api.get<{ suggestions: Suggestion[] | null }>('/api/simple/ip-suggestions'));
  const [form, setForm] = useState<SimpleConfig | null>(null);
  const [busy, setBusy] = useState(false);
  const [summary, setSummary] = useState<string[] | null>(null);
  const toast = useToast();

  if (cfg.error && !cfg.data)
    return (
      <>
        <h1>Cơ bản</h1>
        <LoadError error={cfg.error} retry={cfg.reload} />
      </>
    );
  if (!cfg.data) return <Loading />;
  const f = form ?? cfg.data;
  const set = <K extends keyof SimpleConfig>(k: K, v: SimpleConfig[K]) => setForm({ ...f, [k]: v });

  const addWhitelist = (cidr: string, note: string) => {
    const lines = f.whitelist.split('\n').map((l) => l.trim());
    if (lines.some((l) => l.split('#')[0].trim() === cidr)) return;
    const line = note ? `${cidr} # ${note}` : cidr;
    set('whitelist', (f.whitelist.trim() ? f.whitelist.replace(/\s+$/, '') + '\n' : '') + line);
  };

  const save = async () => {
    if (!f.ipAuthEnabled && !f.portAuthEnabled) {
      toast.err('Phải bật ít nhất một lớp bảo mật (lọc IP hoặc user/pass).');
      return;
    }
    setBusy(true);
    try {
      const { created, changed, removed, ...saved } = await api.post<SimpleSaveResult>('/api/simple/config', f);
      cfg.set(saved);
      setForm(null);
      setSummary(saveSummary({ created, changed, removed }));
      toast.ok('Đã lưu cấu hình');
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(false);
    }
  };

  const toggleRules2 = async (on: boolean) => {
    try {
      await api.put('/api/rules2-config', { enable: on });
      await api.post('/api/mihomo/reload');
      cfg.set({ ...cfg.data!, rules2Enabled: on });
      setForm({ ...f, rules2Enabled: on });
      toast.ok(on ? 'Đã bật danh sách ưu tiên' : 'Đã tắt danh sách ưu tiên');
    } catch (e) {
      toast.err(e);
    }
  };

  return (
    <div className="basic">
      <h1>Cơ bản</h1>
      <p className="muted note" data-testid="basic-scope">
        Biểu mẫu này chỉ quản lý các cổng của bộ luật “simple-1” và những upstream do chính nó tạo. Một dòng proxy trùng với
        upstream đã có sẽ dùng lại upstream đó mà không sửa gì; mọi bản ghi khác (tạo ở trang Nâng cao) được giữ nguyên.
      </p>
      <div className="grid2">
        <Card title="Proxy upstream">
          <Field label="Danh sách proxy vào (mỗi dòng một proxy: host:port hoặc host:port:user:pass)">
            <textarea
              name="inputProxy"
              rows={8}
              value={f.inputProxy}
              onChange={(e) => set('inputProxy', e.target.value)}
              spellCheck={false}
            />
          </Field>
          <p className="muted hint">
            Mật khẩu upstream đã lưu không được hiển thị lại: dòng dạng <code>host:port:user:</code> (bỏ trống mật khẩu) giữ
            nguyên mật khẩu đã lưu; nhập mật khẩu mới để thay.
          </p>
          <Field label="Loại proxy vào">
            <TypeSelect label="Loại proxy vào" value={f.inputType} onChange={(v) => set('inputType', v)} />
          </Field>
        </Card>
        <Card title="Cổng proxy cho máy khách" actions={f.outputProxy ? <CopyButton text={f.outputProxy} label="Sao chép tất cả" /> : null}>
          <p className="muted">Mỗi dòng tương ứng một proxy upstream, theo cùng thứ tự.</p>
          <pre className="output" data-testid="output-proxy">
            {cfg.data.outputProxy || 'Chưa có cổng nào — nhập proxy upstream rồi lưu.'}
          </pre>
          <label className="check">
            <input type="checkbox" checked={f.directAll} onChange={(e) => set('directAll', e.target.checked)} />
            Gửi toàn bộ lưu lượng trực tiếp (bỏ qua luật định tuyến)
          </label>
        </Card>
      </div>

      <div className="grid2">
        <Card title="Danh sách chính">
          <Field label="Chế độ">
            <select value={f.mode1} onChange={(e) => set('mode1', e.target.value)}>
              <option value="bypass_list">Danh sách đi thẳng (bypass), còn lại qua upstream</option>
              <option value="proxy_list">Danh sách qua upstream, còn lại đi thẳng</option>
            </select>
          </Field>
          <Field label="Tên miền (mỗi dòng một mục)">
            <textarea name="domain1" rows={8} value={f.domain1} onChange={(e) => set('domain1', e.target.value)} spellCheck={false} />
          </Field>
          <label className="check">
            <input type="checkbox" checked={f.isReject} onChange={(e) => set('isReject', e.target.checked)} />
            Chặn mọi thứ không khớp luật
          </label>
        </Card>
        <Card title="Danh sách ưu tiên">
          <label className="check">
            <input type="checkbox" checked={cfg.data.rules2Enabled} onChange={(e) => toggleRules2(e.target.checked)} />
            Bật danh sách ưu tiên (gửi qua proxy pool)
          </label>
          <Field label="Tên miền ưu tiên (mỗi dòng một mục)">
            <textarea name="domain2" rows={8} value={f.domain2} onChange={(e) => set('domain2', e.target.value)} spellCheck={false} />
          </Field>
        </Card>
      </div>

      <div className="grid2">
        <Card title="Proxy pool 1">
          <Field label="Proxy pool 1 (mỗi dòng một proxy)">
            <textarea name="resource" rows={5} value={f.resource} onChange={(e) => set('resource', e.target.value)} spellCheck={false} />
          </Field>
          <Field label="Loại pool 1">
            <TypeSelect label="Loại pool 1" value={f.resourceType} onChange={(v) => set('resourceType', v)} />
          </Field>
        </Card>
        <Card title="Proxy pool 2">
          <Field label="Proxy pool 2 (mỗi dòng một proxy)">
            <textarea name="resource2" rows={5} value={f.resource2} onChange={(e) => set('resource2', e.target.value)} spellCheck={false} />
          </Field>
          <Field label="Loại pool 2">
            <TypeSelect label="Loại pool 2" value={f.resource2Type} onChange={(v) => set('resource2Type', v)} />
          </Field>
        </Card>
      </div>

      <Card title="Whitelist & mật khẩu">
        <div className="grid2">
          <div>
            <label className="check">
              <input type="checkbox" name="ipAuthEnabled" checked={f.ipAuthEnabled} onChange={(e) => set('ipAuthEnabled', e.target.checked)} />
              Lọc theo IP (whitelist)
            </label>
            <Field label="Whitelist (mỗi dòng một IP hoặc dải CIDR, có thể thêm # ghi chú)">
              <textarea name="whitelist" rows={5} value={f.whitelist} onChange={(e) => set('whitelist', e.target.value)} spellCheck={false} />
            </Field>
            {sugg.data?.suggestions && sugg.data.suggestions.length > 0 && (
              <div className="suggestions">
                <span className="muted">Gợi ý:</span>
                {sugg.data.suggestions.map((s) => (
                  <button type="button" className="small" key={s.cidr} title={s.note} onClick={() => addWhitelist(s.cidr, s.label)}>
                    + {s.cidr} ({s.label})
                  </button>
                ))}
              </div>
            )}
          </div>
          <div>
            <label className="check">
              <input
                type="checkbox"
                name="portAuthEnabled"
                checked={f.portAuthEnabled}
                onChange={(e) => set('portAuthEnabled', e.target.checked)}
              />
              Yêu cầu user/pass
            </label>
            {f.portAuthEnabled && (
              <>
                <Field label="User">
                  <input name="portUsername" value={f.portUsername} disabled={f.portUserRandom} onChange={(e) => set('portUsername', e.target.value)} />
                </Field>
                <label className="check">
                  <input type="checkbox" checked={f.portUserRandom} onChange={(e) => set('portUserRandom', e.target.checked)} />
                  Ngẫu nhiên (mỗi cổng một user)
                </label>
                <Field label="Mật khẩu">
                  <input name="portPassword" value={f.portPassword} disabled={f.portPassRandom} onChange={(e) => set('portPassword', e.target.value)} />
                </Field>
                <label className="check">
                  <input type="checkbox" checked={f.portPassRandom} onChange={(e) => set('portPassRandom', e.target.checked)} />
                  Ngẫu nhiên (mỗi cổng một mật khẩu)
                </label>
              </>
            )}
          </div>
        </div>
      </Card>
      <div className="savebar">
        <button type="button" className="primary" onClick={save} disabled={busy}>
          {busy ? 'Đang lưu…' : 'Lưu cấu hình'}
        </button>
        {form && <span className="muted">Có thay đổi chưa lưu</span>}
        {/* In the sticky bar, so the result shows wherever the page is scrolled. */}
        {summary && (
          <div className="save-summary" role="status" aria-label="Kết quả lưu" data-testid="save-summary">
            {summary.length ? (
              <ul>
                {summary.map((l) => (
                  <li key={l}>{l}</li>
                ))}
              </ul>
            ) : (
              <p>Không có upstream hay cổng nào bị tạo, sửa hoặc xoá.</p>
            )}
            <button type="button" className="small" onClick={() => setSummary(null)}>
              Đóng
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
