function octave_call()
% OCTAVE_CALL The whole call of drovak_mex in GNU Octave, timed.
%   Runs the example model at the benchmark's medium (100,000 agents, 50
%   periods) and large (1,000,000 agents, 26 periods) sizes, with 8 levels,
%   16 sites and 4 groups, and times, best of a few runs each:
%     zeros        Octave's own zeros(N, 10, T+1): allocating a result
%     touch .oct   drovak_touch, native: make the result, zero it, return it
%     touch .mex   drovak_touch as a MEX module: the same, and Octave copies
%                  a MEX result on return
%     call .oct    drovak_mex, native: the whole call (checks, simulation
%                  on all threads, return); it adds only the checks to the
%                  simulation's own time on a fresh history
%     call .mex    drovak_mex as a MEX module: the whole call
%   and the peak memory each call adds to the process (its peak resident
%   size above what it held before the call, in GB of 1e9 bytes), then
%   checks the targets:
%     call .oct <= 0.5 x zeros                 (machines of 8 or more cores)
%     call .mex <= touch .mex + 1.2 x call .oct
%     call .oct adds one history to the peak, not two
%
%   The module directories come from the environment: DROVAK_OCT_DIR (with
%   drovak_mex.oct and drovak_touch.oct) and DROVAK_MEX_DIR (the .mex
%   modules), each with the .m files beside the modules. DROVAK_BENCH_MODELS may name the
%   models to run ("medium", "large" or "medium large", the default).

  oct_dir = getenv('DROVAK_OCT_DIR');
  mex_dir = getenv('DROVAK_MEX_DIR');
  if isempty(oct_dir) || isempty(mex_dir)
    error('drovak:bench', 'set DROVAK_OCT_DIR and DROVAK_MEX_DIR');
  end
  models = strsplit(strtrim(getenv('DROVAK_BENCH_MODELS')));
  if isempty(models{1})
    models = {'medium', 'large'};
  end
  cores = nproc();
  fprintf('Octave %s, %d processors available\n', version(), cores);

  met = 0;
  missed = 0;
  for m = 1:numel(models)
    switch models{m}
      case 'medium'
        N = 1e5; T = 50; runs = 5;
      case 'large'
        N = 1e6; T = 26; runs = 3;
      otherwise
        error('drovak:bench', 'unknown model "%s"', models{m});
    end
    fprintf('\n%s: N = %d, T = %d, L = 8, S = 16, G = 4 (history %.2f GB)\n', ...
            models{m}, N, T, N * 10 * (T + 1) * 8 / 1e9);
    tic;
    model = drovak_example_model('N', N, 'T', T, 'L', 8, 'S', 16, 'G', 4, ...
                                 'seed', 1);
    table = drovak_arguments();
    args = cell(1, numel(table));
    for k = 1:numel(table)
      args{k} = model.(table(k).name);
    end
    clear model;
    fprintf('  model built in %.1f s\n', toc);

    t_zeros = best_of(runs, @() zeros(N, 10, T + 1));
    shape = zeros(N, 10, T + 1); % the touch modules take its dimensions

    use_module(oct_dir, mex_dir);
    t_touch_oct = best_of(runs, @() drovak_touch(shape));
    [t_oct, peak_oct] = best_of(runs, @() drovak_mex(args{:}));
    use_module(mex_dir, oct_dir);
    t_touch_mex = best_of(runs, @() drovak_touch(shape));
    clear shape;
    [t_mex, peak_mex] = best_of(runs, @() drovak_mex(args{:}));
    use_module(oct_dir, mex_dir);

    history_gb = N * 10 * (T + 1) * 8 / 1e9;
    fprintf('  %-12s %9s %12s\n', 'what', 'seconds', 'peak GB');
    fprintf('  %-12s %9.3f %12s\n', 'zeros', t_zeros, '-');
    fprintf('  %-12s %9.3f %12s\n', 'touch .oct', t_touch_oct, '-');
    fprintf('  %-12s %9.3f %12s\n', 'touch .mex', t_touch_mex, '-');
    fprintf('  %-12s %9.3f %12.2f\n', 'call .oct', t_oct, peak_oct);
    fprintf('  %-12s %9.3f %12.2f\n', 'call .mex', t_mex, peak_mex);

    if cores >= 8
      [met, missed] = target(met, missed, t_oct <= 0.5 * t_zeros, ...
        sprintf('%s: call .oct %.3f s <= 0.5 x zeros %.3f s (%.2fx zeros)', ...
                models{m}, t_oct, t_zeros, t_oct / t_zeros));
    else
      fprintf('  [n/a ] %s: call .oct is %.2fx zeros (fewer than 8 cores)\n', ...
              models{m}, t_oct / t_zeros);
    end
    [met, missed] = target(met, missed, t_mex <= t_touch_mex + 1.2 * t_oct, ...
      sprintf('%s: call .mex %.3f s <= touch .mex + 1.2 x call .oct = %.3f s', ...
              models{m}, t_mex, t_touch_mex + 1.2 * t_oct));
    [met, missed] = target(met, missed, peak_oct < 1.5 * history_gb, ...
      sprintf('%s: call .oct adds %.2f GB at its peak, one history is %.2f GB', ...
              models{m}, peak_oct, history_gb));
    clear args;
  end
  fprintf('\n  %d met, %d missed\n', met, missed);
end

function use_module(first, other)
% Puts the module directory FIRST on the path instead of OTHER.
  if any(strcmp(strsplit(path(), pathsep()), other))
    rmpath(other);
  end
  addpath(first);
  clear -f drovak_mex drovak_touch;
end

function [best, peak_gb] = best_of(runs, f)
% Fastest of RUNS calls of F (its result dropped) in seconds, and the most
% any call added to the process's peak resident size, in GB.
  best = inf;
  peak_gb = 0;
  for r = 1:runs
    before = resident_kb('VmRSS');
    reset_peak();
    tic;
    out = f(); %#ok<NASGU> the result is held until the clock stops
    elapsed = toc;
    peak = resident_kb('VmHWM');
    clear out;
    best = min(best, elapsed);
    if ~isnan(before) && ~isnan(peak)
      peak_gb = max(peak_gb, (peak - before) * 1024 / 1e9);
    end
  end
end

function reset_peak()
% Sets the peak resident size back to the current one (Linux).
  fid = fopen('/proc/self/clear_refs', 'w');
  if fid >= 0
    fputs(fid, '5');
    fclose(fid);
  end
end

function kb = resident_kb(key)
% A size line of /proc/self/status, in kB; NaN where there is none.
  kb = NaN;
  text = fileread('/proc/self/status');
  tok = regexp(text, [key ':\s*(\d+)\s*kB'], 'tokens', 'once');
  if ~isempty(tok)
    kb = str2double(tok{1});
  end
end

function [met, missed] = target(met, missed, ok, text)
  if ok
    fprintf('  [PASS] %s\n', text);
    met = met + 1;
  else
    fprintf('  [MISS] %s\n', text);
    missed = missed + 1;
  end
end
