import { FormEvent, useState } from 'react';
import { Query, call, Port, Upstream } from '../api';
import { flag, fmtNumber, fmtRelative } from '../format';
import { t } from '../i18n';
import { AddressCells, HealthCells, ProxyCrud } from '../proxies';
import { Card, useLoad, useToast } from '../ui';

export default function Upstreams() {
  const list = useLoad(() => call('GET /api/upstreams'), [], 10000);
  const health = useLoad(() => call('GET /api/proxy-health'), [], 10000);
  const since = (id?: string) => health.data?.proxies.find((h) => h.id === id);
  const toast = useToast();
  const [importing, setImporting] = useState(false);
  const [lines, setLines] = useState('');
  const [deleting, setDeleting] = useState<{ up: Upstream; ports: Port[]; backupOf: Port[] } | null>(null);

  // A delete first shows which ports use the upstream and what becomes of them.
  const askDelete = async (up: Upstream) => {
    try {
      const ports = await call('GET /api/ports');
      setDeleting({
        up,
        ports: ports.filter((p) => p.upstreamId === up.id),
        backupOf: ports.filter((p) => (p.backupUpstreamIds ?? []).includes(up.id!)),
      });
    } catch (e) {
      toast.err(e);
    }
  };

  const doImport = async () => {
    const ls = lines.split('\n').map((l) => l.trim()).filter((l) => l);
    if (ls.length === 0) return;
    try {
      const r = await call('POST /api/upstreams/import', { body: { lines: ls } });
      toast.ok(t('upstreams.imported', { n: fmtNumber(r.length) }));
      setLines('');
      setImporting(false);
      list.reload();
    } catch (e) {
      toast.err(e);
    }
  };

  return (
    <>
      {deleting && (
        <DeleteUpstream
          up={deleting.up}
          ports={deleting.ports}
          backupOf={deleting.backupOf}
          others={(list.data ?? []).filter((u) => u.id !== deleting.up.id)}
          onDone={() => {
            setDeleting(null);
            list.reload();
          }}
          onCancel={() => setDeleting(null)}
        />
      )}
      {importing && (
        <Card title={t('upstreams.importTitle')}>
          <label className="field">
            <span className="field-label">{t('upstreams.importLines')}</span>
            <textarea rows={8} value={lines} onChange={(e) => setLines(e.target.value)} spellCheck={false} />
          </label>
          <div className="actions">
            <button type="button" className="primary" onClick={doImport}>
              {t('upstreams.import')}
            </button>
            <button type="button" onClick={() => setImporting(false)}>
              {t('common.cancel')}
            </button>
          </div>
        </Card>
      )}
      <ProxyCrud<Upstream>
        title={t('nav.upstreams')}
        noun={t('noun.upstream')}
        collection="upstreams"
        list={list}
        nameRequired
        onDelete={askDelete}
        extra={{ field: { key: 'geo', label: t('upstreams.geo') }, blank: { geo: '' } }}
        toolbar={
          <button type="button" className="small" onClick={() => setImporting(true)}>
            {t('upstreams.importMany')}
          </button>
        }
        columns={[t('form.name'), t('form.type'), t('col.address'), t('col.status'), t('col.latency'), t('col.since'), t('col.lastCheck')]}
        row={(u) => (
          <>
            <td data-raw>
              {u.geo && <span title={u.geo}>{flag(u.geo)} </span>}
              {u.name}
            </td>
            <AddressCells rec={u} />
            <HealthCells rec={u} />
            <td data-testid="status-since" title={since(u.id)?.lastError}>
              {since(u.id)?.changedAt ? fmtRelative(Date.parse(since(u.id)!.changedAt)) : '—'}
            </td>
            <td>{u.lastCheckAt ? fmtRelative(Date.parse(u.lastCheckAt)) : '—'}</td>
          </>
        )}
      />
    </>
  );
}

type PortFate = 'move' | 'disable' | 'keep';

/** The delete of an upstream: the ports that use it, and where they go, in one step. */
function DeleteUpstream({
  up,
  ports,
  backupOf,
  others,
  onDone,
  onCancel,
}: {
  up: Upstream;
  ports: Port[];
  backupOf: Port[];
  others: Upstream[];
  onDone: () => void;
  onCancel: () => void;
}) {
  const toast = useToast();
  const [fate, setFate] = useState<PortFate>(others.length ? 'move' : 'disable');
  const [to, setTo] = useState(others[0]?.id ?? '');
  const [busy, setBusy] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const query: Query<'DELETE /api/upstreams/{id}'> = {};
    if (ports.length && fate === 'move') Object.assign(query, { ports: 'move', to });
    if (ports.length && fate === 'disable') query.ports = 'disable';
    // The operator has been told which ports lose it as a backup.
    if (backupOf.length) query.backups = 'drop';
    setBusy(true);
    try {
      await call('DELETE /api/upstreams/{id}', { id: up.id!, query });
      toast.ok(t('crud.deleted', { noun: t('noun.upstream') }));
      onDone();
    } catch (err) {
      toast.err(err);
    } finally {
      setBusy(false);
    }
  };
  const numbers = ports.map((p) => p.portNumber).sort((a, b) => a - b).join(', ');
  const backupNumbers = backupOf.map((p) => p.portNumber).sort((a, b) => a - b).join(', ');
  return (
    <form className="card form" role="dialog" aria-labelledby="delete-upstream-title" onSubmit={submit} data-testid="delete-upstream">
      <h2 id="delete-upstream-title">{t('upDel.title', { name: up.name })}</h2>
      {ports.length === 0 ? (
        <p>{t('upDel.noPorts')}</p>
      ) : (
        <>
          <p data-testid="delete-upstream-ports">{t('upDel.ports', { n: fmtNumber(ports.length), list: numbers })}</p>
          <fieldset className="choices">
            <legend>{t('upDel.question')}</legend>
            <label className="check">
              <input type="radio" name="fate" value="move" checked={fate === 'move'} disabled={!others.length} onChange={() => setFate('move')} />
              {t('upDel.move')}
              <select aria-label={t('upDel.moveTo')} name="to" value={to} disabled={fate !== 'move' || !others.length} onChange={(e) => setTo(e.target.value)}>
                {others.map((u) => (
                  <option key={u.id} value={u.id}>
                    {u.name} ({u.host}:{u.port})
                  </option>
                ))}
              </select>
            </label>
            <label className="check">
              <input type="radio" name="fate" value="disable" checked={fate === 'disable'} onChange={() => setFate('disable')} />
              {t('upDel.disable')}
            </label>
            <label className="check">
              <input type="radio" name="fate" value="keep" checked={fate === 'keep'} onChange={() => setFate('keep')} />
              {t('upDel.keep')}
            </label>
          </fieldset>
        </>
      )}
      {backupOf.length > 0 && (
        <p className="listen-error" data-testid="delete-upstream-backups">
          ⚠ {t('upDel.backupOf', { n: fmtNumber(backupOf.length), list: backupNumbers })}
        </p>
      )}
      <div className="actions">
        <button type="submit" className="danger" disabled={busy || (ports.length > 0 && fate === 'move' && !to)}>
          {t('upDel.submit')}
        </button>
        <button type="button" onClick={onCancel}>
          {t('common.cancel')}
        </button>
      </div>
    </form>
  );
}
