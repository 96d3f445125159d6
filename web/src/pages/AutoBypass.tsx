import { FormEvent, useEffect, useState } from 'react';
import { api } from '../api';
import { Crud } from '../crud';
import { fmtRelative, fmtRemaining } from '../format';
import { Card, Field, LoadError, useLoad, useToast } from '../ui';
import { KINDS } from './Rules';

interface Config {
  enabled: boolean;
  thresholdMbps: number;
  windowSec: number;
  includeRootWildcard: boolean;
  pinTtlHours: number;
}
interface Bypassed {
  id: string;
  host: string;
  scope: string;
  peakMbps: number;
  addedAt: string;
  expiresAt?: string;
  pinned: boolean;
}
interface Never {
  id?: string;
  pattern: string;
  kind: string;
  note?: string;
}

export function autoBypassError(c: Config): string | undefined {
  if (!(c.thresholdMbps > 0)) return 'Ngưỡng phải lớn hơn 0';
  if (!(c.windowSec >= 5)) return 'Cửa sổ tối thiểu 5 giây';
  if (!(c.pinTtlHours > 0)) return 'TTL phải lớn hơn 0';
  return undefined;
}

export default function AutoBypass() {
  const cfg = useLoad(() => api.get<Config>('/api/autobypass/config'));
  const doms = useLoad(() => api.get<Bypassed[]>('/api/autobypass/domains'), [], 10000);
  const never = useLoad(() => api.get<Never[]>('/api/autobypass/never'));
  const toast = useToast();
  const [form, setForm] = useState<Config | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    if (cfg.data) setForm(cfg.data);
  }, [cfg.data]);

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (!form) return;
    const msg = autoBypassError(form);
    setError(msg ?? '');
    if (msg) return;
    try {
      cfg.set(await api.put<Config>('/api/autobypass/config', form));
      toast.ok('Đã lưu cấu hình tự động bypass');
    } catch (err) {
      toast.err(err);
    }
  };
  const pin = async (d: Bypassed) => {
    try {
      await api.post(`/api/autobypass/domains/${encodeURIComponent(d.id)}/pin`, { pinned: !d.pinned });
      doms.reload();
    } catch (e) {
      toast.err(e);
    }
  };
  const remove = async (d: Bypassed) => {
    try {
      await api.del(`/api/autobypass/domains/${encodeURIComponent(d.id)}`);
      toast.ok(`Đã bỏ bypass ${d.host}`);
      doms.reload();
    } catch (e) {
      toast.err(e);
    }
  };
  const num = (k: keyof Config) => (e: React.ChangeEvent<HTMLInputElement>) =>
    setForm({ ...form!, [k]: e.target.value === '' ? NaN : Number(e.target.value) });

  return (
    <>
      <Card title="Cấu hình">
        {cfg.error && <LoadError error={cfg.error} retry={cfg.reload} />}
        {form && (
          <form onSubmit={save} noValidate className="form-grid" aria-label="Cấu hình tự động bypass">
            <label className="check">
              <input type="checkbox" checked={form.enabled} onChange={(e) => setForm({ ...form, enabled: e.target.checked })} />
              Bật tự động bypass
            </label>
            <Field label="Ngưỡng (Mbps)">
              <input name="thresholdMbps" type="number" value={Number.isNaN(form.thresholdMbps) ? '' : form.thresholdMbps} onChange={num('thresholdMbps')} />
            </Field>
            <Field label="Cửa sổ đo (giây)">
              <input name="windowSec" type="number" value={Number.isNaN(form.windowSec) ? '' : form.windowSec} onChange={num('windowSec')} />
            </Field>
            <Field label="Thời gian bypass (giờ)">
              <input name="pinTtlHours" type="number" value={Number.isNaN(form.pinTtlHours) ? '' : form.pinTtlHours} onChange={num('pinTtlHours')} />
            </Field>
            <label className="check">
              <input type="checkbox" checked={form.includeRootWildcard} onChange={(e) => setForm({ ...form, includeRootWildcard: e.target.checked })} />
              Bypass cả tên miền gốc (*.domain)
            </label>
            {error && (
              <div className="form-error" role="alert">
                {error}
              </div>
            )}
            <div className="actions">
              <button type="submit" className="primary">
                Lưu
              </button>
            </div>
          </form>
        )}
      </Card>
      <Card title="Domain đang được bypass">
        {doms.error && <LoadError error={doms.error} retry={doms.reload} />}
        {doms.data && (
          <table className="table" aria-label="Domain đang được bypass">
            <thead>
              <tr>
                <th>Domain</th>
                <th>Phạm vi</th>
                <th>Đỉnh (Mbps)</th>
                <th>Thêm lúc</th>
                <th>Hết hạn</th>
                <th>
                  <span className="sr-only">Thao tác</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {doms.data.length === 0 && (
                <tr>
                  <td colSpan={6} className="muted">
                    Chưa có domain nào.
                  </td>
                </tr>
              )}
              {doms.data.map((d) => (
                <tr key={d.id}>
                  <td className="host">{d.host}</td>
                  <td>{d.scope}</td>
                  <td>{d.peakMbps.toFixed(1)}</td>
                  <td>{fmtRelative(Date.parse(d.addedAt))}</td>
                  <td>{d.pinned ? 'đã ghim' : d.expiresAt ? fmtRemaining(d.expiresAt) : ''}</td>
                  <td className="row-actions">
                    <button type="button" className="small" onClick={() => pin(d)}>
                      {d.pinned ? 'Bỏ ghim' : 'Ghim'}
                    </button>
                    <button type="button" className="small danger" onClick={() => remove(d)}>
                      Xoá
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
      <Crud<Never>
        title="Không bao giờ bypass"
        noun="luật"
        collection="/api/autobypass/never"
        list={never}
        blank={() => ({ pattern: '', kind: 'suffix', note: '' })}
        validate={(r) => (r.pattern.trim() ? undefined : 'Mẫu không được để trống')}
        fields={[
          { key: 'pattern', label: 'Mẫu' },
          { key: 'kind', label: 'Kiểu', type: 'select', options: KINDS },
          { key: 'note', label: 'Ghi chú' },
        ]}
        columns={['Mẫu', 'Kiểu', 'Ghi chú']}
        row={(r) => (
          <>
            <td className="host">{r.pattern}</td>
            <td>{r.kind}</td>
            <td>{r.note}</td>
          </>
        )}
      />
    </>
  );
}
