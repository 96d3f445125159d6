import { FormEvent, useEffect, useState } from 'react';
import { ApiError, errorText, login, MODE_KEY } from '../api';
import { LangSwitch } from '../ui';
import { t } from '../i18n';
import { fmtCountdown } from '../format';
import { navigate } from '../router';

/** When a 429 login answer lifts its lock (ms since the epoch), or undefined when it names no wait. */
export function lockEnd(e: unknown, now: number = Date.now()): number | undefined {
  if (!(e instanceof ApiError) || e.status !== 429) return undefined;
  const sec = e.body?.retryAfterSec;
  return typeof sec === 'number' && sec > 0 ? now + sec * 1000 : undefined;
}

export default function Login() {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [lockedUntil, setLockedUntil] = useState<number>();
  const [now, setNow] = useState(Date.now());

  // A live countdown while locked; the lock lifts itself at zero.
  useEffect(() => {
    if (lockedUntil === undefined) return;
    const t = window.setInterval(() => {
      const n = Date.now();
      setNow(n);
      if (n >= lockedUntil) setLockedUntil(undefined);
    }, 1000);
    return () => window.clearInterval(t);
  }, [lockedUntil]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (lockedUntil !== undefined) return;
    if (!username || !password) {
      setError(t('login.missing'));
      return;
    }
    setBusy(true);
    setError('');
    try {
      await login(username, password);
      navigate(localStorage.getItem(MODE_KEY) === 'advanced' ? '/advance' : '/');
    } catch (err) {
      const until = lockEnd(err);
      if (until !== undefined) {
        setNow(Date.now());
        setLockedUntil(until);
      } else {
        setError(errorText(err) || t('login.failed'));
      }
    } finally {
      setBusy(false);
    }
  };

  const locked = lockedUntil !== undefined;
  return (
    <main className="login-wrap">
      <form className="card login" onSubmit={submit} noValidate>
        <div className="login-head">
          <h1>Quenlar</h1>
          <LangSwitch />
        </div>
        <p className="muted">{t('login.subtitle')}</p>
        <label className="field">
          <span className="field-label">{t('login.username')}</span>
          <input name="username" autoComplete="username" value={username} onChange={(e) => setUsername(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">{t('login.password')}</span>
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {error && !locked && (
          <div className="form-error" role="alert">
            {error}
          </div>
        )}
        {locked && (
          <div className="lockout" data-testid="lockout">
            {/* The alert is said once; the ticking countdown sits outside it so
                a screen reader does not repeat it every second. */}
            <div className="form-error" role="alert">
              {t('err.too_many_attempts')}.
            </div>
            <p>
              {t('login.retryIn')} <strong data-testid="lock-countdown">{fmtCountdown((lockedUntil - now) / 1000)}</strong>
            </p>
            <p className="muted">
              {t('login.resetBefore')} <code>{t('login.resetCommand')}</code>
              {t('login.resetAfter')}
            </p>
          </div>
        )}
        <button type="submit" className="primary" disabled={busy || locked}>
          {t('login.submit')}
        </button>
      </form>
    </main>
  );
}
