// A list with an edit form for one kind of record: create, edit, delete.
import { FormEvent, ReactNode, useEffect, useState } from 'react';
import { Collection, deleteRecord, RecordOf, saveRecord } from './api';
import { fmtNumber } from './format';
import { t } from './i18n';
import { Card, Field, LoadError, Loading, Loaded, useToast } from './ui';

export interface FieldSpec<T> {
  key: keyof T & string;
  label: string;
  type?: 'text' | 'number' | 'password' | 'checkbox' | 'select' | 'textarea' | 'ordered';
  options?: [string, string][];
  /** 'ordered' only: options the record may not pick (its own primary, say). */
  exclude?: (rec: T) => string[];
  hint?: string;
  show?: (rec: T) => boolean;
}

export function RecordForm<T extends object>({
  title,
  initial,
  fields,
  validate,
  onSubmit,
  onCancel,
}: {
  title: string;
  initial: T;
  fields: FieldSpec<T>[];
  validate?: (rec: T) => string | undefined;
  onSubmit: (rec: T) => Promise<void>;
  onCancel: () => void;
}) {
  const [rec, setRec] = useState<T>(initial);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const msg = validate?.(rec);
    if (msg) {
      setError(msg);
      return;
    }
    setError('');
    setBusy(true);
    try {
      await onSubmit(rec);
    } catch {
      /* the caller has shown the toast */
    } finally {
      setBusy(false);
    }
  };
  const r = rec as Record<string, unknown>;
  return (
    <form className="card form" onSubmit={submit} noValidate aria-label={title}>
      <h2>{title}</h2>
      <div className="form-grid">
        {fields
          .filter((f) => !f.show || f.show(rec))
          .map((f) => {
            const set = (v: unknown) => setRec({ ...rec, [f.key]: v });
            const v = r[f.key];
            if (f.type === 'checkbox')
              return (
                <label key={f.key} className="check">
                  <input type="checkbox" name={f.key} checked={!!v} onChange={(e) => set(e.target.checked)} />
                  {f.label}
                </label>
              );
            let input: ReactNode;
            if (f.type === 'select')
              input = (
                <select name={f.key} value={String(v ?? '')} onChange={(e) => set(e.target.value)}>
                  {f.options!.map(([ov, ol]) => (
                    <option key={ov} value={ov}>
                      {ol}
                    </option>
                  ))}
                </select>
              );
            else if (f.type === 'ordered')
              // Not inside a <label>: a click on its text would press the first button.
              return (
                <div key={f.key} className="field" role="group" aria-label={f.label}>
                  <span className="field-label">{f.label}</span>
                  <OrderedPick name={f.key} value={(v as string[] | undefined) ?? []} options={f.options!.filter(([ov]) => !f.exclude?.(rec).includes(ov))} onChange={set} />
                  {f.hint && <span className="hint">{f.hint}</span>}
                </div>
              );
            else if (f.type === 'textarea')
              input = <textarea name={f.key} rows={5} value={String(v ?? '')} onChange={(e) => set(e.target.value)} />;
            else if (f.type === 'number')
              input = (
                <input
                  name={f.key}
                  type="number"
                  value={v === undefined || v === null || Number.isNaN(v) ? '' : String(v)}
                  onChange={(e) => set(e.target.value === '' ? NaN : Number(e.target.value))}
                />
              );
            else
              input = (
                <input
                  name={f.key}
                  type={f.type === 'password' ? 'password' : 'text'}
                  autoComplete={f.type === 'password' ? 'new-password' : 'off'}
                  value={String(v ?? '')}
                  onChange={(e) => set(e.target.value)}
                />
              );
            return (
              <Field key={f.key} label={f.label} hint={f.hint}>
                {input}
              </Field>
            );
          })}
      </div>
      {error && (
        <div className="form-error" role="alert">
          {error}
        </div>
      )}
      <div className="actions">
        <button type="submit" className="primary" disabled={busy}>
          {t('common.save')}
        </button>
        <button type="button" onClick={onCancel}>
          {t('common.cancel')}
        </button>
      </div>
    </form>
  );
}

/** An ordered choice from `options`: the picked ones in order, each movable up or removable, and a list to add more. */
function OrderedPick({ name, value, options, onChange }: { name: string; value: string[]; options: [string, string][]; onChange: (v: string[]) => void }) {
  const labelOf = (id: string) => options.find(([ov]) => ov === id)?.[1] ?? id;
  const rest = options.filter(([ov]) => !value.includes(ov));
  return (
    <div className="ordered-pick" data-testid={`ordered-${name}`}>
      <ol>
        {value.map((id, i) => (
          <li key={id}>
            <span data-raw>{labelOf(id)}</span>{' '}
            {i > 0 && (
              <button type="button" className="small" aria-label={t('ports.backupUp')} title={t('ports.backupUp')} onClick={() => onChange([...value.slice(0, i - 1), id, value[i - 1], ...value.slice(i + 1)])}>
                ↑
              </button>
            )}{' '}
            <button type="button" className="small" aria-label={t('ports.backupRemove')} title={t('ports.backupRemove')} onClick={() => onChange(value.filter((x) => x !== id))}>
              ✕
            </button>
          </li>
        ))}
      </ol>
      {rest.length > 0 && (
        <select name={name} aria-label={t('ports.backupAdd')} value="" onChange={(e) => e.target.value && onChange([...value, e.target.value])}>
          <option value="">{t('ports.backupAdd')}</option>
          {rest.map(([ov, ol]) => (
            <option key={ov} value={ov}>
              {ol}
            </option>
          ))}
        </select>
      )}
    </div>
  );
}

export function Crud<T extends { id?: string }>({
  title,
  collection,
  list,
  fields,
  blank,
  validate,
  columns,
  row,
  rowActions,
  toolbar,
  noun,
  prepare,
  onDelete,
  pageSize,
  pageKey,
}: {
  title: string;
  collection: Collection;
  list: Loaded<T[]>;
  fields: FieldSpec<T>[];
  blank: () => T;
  validate?: (rec: T) => string | undefined;
  columns: string[];
  row: (rec: T) => ReactNode;
  rowActions?: (rec: T, reload: () => void) => ReactNode;
  toolbar?: ReactNode;
  noun: string;
  prepare?: (rec: T) => T;
  /** Replaces the plain confirm-and-delete (a delete that needs its own dialog). */
  onDelete?: (rec: T) => void;
  /** Rows drawn at a time: a long list is shown a page at a time, since
   * drawing thousands of rows stalls the browser for seconds. */
  pageSize?: number;
  /** A change of it (a new search, say) goes back to the first page. */
  pageKey?: string;
}) {
  const [editing, setEditing] = useState<T | null>(null);
  const [page, setPage] = useState(0);
  useEffect(() => setPage(0), [pageKey]);
  const all = list.data ?? [];
  const paged = !!pageSize && all.length > pageSize;
  const pages = paged ? Math.ceil(all.length / pageSize!) : 1;
  const cur = Math.min(page, pages - 1);
  const shown = paged ? all.slice(cur * pageSize!, (cur + 1) * pageSize!) : all;
  const toast = useToast();
  const save = async (rec: T) => {
    try {
      await saveRecord(collection, (prepare ? prepare(rec) : rec) as unknown as RecordOf<Collection>);
      toast.ok(t('crud.saved', { noun }));
      setEditing(null);
      list.reload();
    } catch (e) {
      toast.err(e);
      throw e;
    }
  };
  const remove = async (rec: T) => {
    if (onDelete) return onDelete(rec);
    if (!window.confirm(t('crud.confirmDelete', { noun }))) return;
    try {
      await deleteRecord(collection, rec.id!);
      toast.ok(t('crud.deleted', { noun }));
      list.reload();
    } catch (e) {
      toast.err(e);
    }
  };
  return (
    <>
      {editing && (
        <RecordForm
          key={editing.id ?? 'new'}
          title={editing.id ? t('crud.edit', { noun }) : t('crud.add', { noun })}
          initial={editing}
          fields={fields}
          validate={validate}
          onSubmit={save}
          onCancel={() => setEditing(null)}
        />
      )}
      <Card
        title={title}
        actions={
          <>
            {toolbar}
            <button type="button" className="primary small" onClick={() => setEditing(blank())}>
              + {t('crud.add', { noun })}
            </button>
          </>
        }
      >
        {list.error && <LoadError error={list.error} retry={list.reload} />}
        {!list.data && !list.error && <Loading />}
        {list.data && (
          <div className="table-wrap" tabIndex={0} role="region" aria-label={title}>
            <table className="table" aria-label={title}>
              <thead>
                <tr>
                  {columns.map((c) => (
                    <th key={c}>{c}</th>
                  ))}
                  <th>
                    <span className="sr-only">{t('common.actions')}</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {list.data.length === 0 && (
                  <tr>
                    <td colSpan={columns.length + 1} className="muted">
                      {t('crud.empty', { noun })}
                    </td>
                  </tr>
                )}
                {shown.map((rec) => (
                  <tr key={rec.id}>
                    {row(rec)}
                    <td className="row-actions">
                      {rowActions?.(rec, list.reload)}
                      <button type="button" className="small" onClick={() => setEditing({ ...rec })}>
                        {t('common.edit')}
                      </button>
                      <button type="button" className="small danger" onClick={() => remove(rec)}>
                        {t('common.delete')}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
        {paged && (
          <div className="pager" data-testid="pager">
            <button type="button" className="small" disabled={cur === 0} onClick={() => setPage(cur - 1)}>
              {t('crud.prev')}
            </button>
            <span aria-live="polite">
              {t('crud.pageInfo', {
                from: fmtNumber(cur * pageSize! + 1),
                to: fmtNumber(Math.min(all.length, (cur + 1) * pageSize!)),
                n: fmtNumber(all.length),
              })}
            </span>
            <button type="button" className="small" disabled={cur === pages - 1} onClick={() => setPage(cur + 1)}>
              {t('crud.next')}
            </button>
          </div>
        )}
      </Card>
    </>
  );
}
