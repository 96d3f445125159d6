import { FormEvent, useState } from 'react';
import { api, AUTH_KEY, MODE_KEY } from '../api';
import { navigate } from '../router';

export default function Login() {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!username || !password) {
      setError('Nhập đầy đủ tên đăng nhập và mật khẩu.');
      return;
    }
    setBusy(true);
    setError('');
    try {
      await api.post('/api/login', { username, password });
      localStorage.setItem(AUTH_KEY, '1');
      navigate(localStorage.getItem(MODE_KEY) === 'advanced' ? '/advance' : '/');
    } catch (err) {
      setError(err instanceof Error && err.message ? err.message : 'Đăng nhập thất bại.');
    } finally {
      setBusy(false);
    }
  };

  return (
    <main className="login-wrap">
      <form className="card login" onSubmit={submit} noValidate>
        <h1>Quenlar</h1>
        <p className="muted">Đăng nhập bảng điều khiển</p>
        <label className="field">
          <span className="field-label">Tên đăng nhập</span>
          <input name="username" autoComplete="username" value={username} onChange={(e) => setUsername(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">Mật khẩu</span>
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {error && (
          <div className="form-error" role="alert">
            {error}
          </div>
        )}
        <button type="submit" className="primary" disabled={busy}>
          Đăng nhập
        </button>
      </form>
    </main>
  );
}
