function [est, truth, evaluations] = smm(N, T, R)
%SMM Simulated method of moments with drovak: two parameters of the example
%   model (p_exit, p_level) recovered from seeded "data" by fminsearch, with
%   common random numbers.
%   [EST, TRUTH, EVALUATIONS] = SMM(N, T, R) fits on R seeded replicates of
%   an N x T panel (defaults 20000, 30, 4) and returns the estimates beside
%   the truth. Each evaluation asks drovak_tabulate for tables, not
%   histories: the share of slot-periods whose agent exits, and the levels
%   of the settled agents on their own track. The same R seeds at every
%   evaluation make the objective a deterministic function of the
%   parameters. make test runs it at a small size and checks the estimates.
%
%   Run from Octave or MATLAB with the modules on the path:
%     addpath('build/gateway/oct'); addpath('examples'); [est, truth] = smm()

  if nargin < 1, N = 20000; end
  if nargin < 2, T = 30; end
  if nargin < 3, R = 4; end
  truth = [0.03, 0.15];
  start = [0.05, 0.08];
  base = drovak_example_model('N', N, 'T', T, 'seed', 11, 'draws', false);
  data = simulated_moments(base, truth, 1000003);
  seeds = 0:R-1;                       % common random numbers
  weights = ones(size(data));
  weights(1) = 100;                    % the exit share is small beside the rest
  objective = @(theta) distance(theta, base, seeds, data, weights);
  [est, ~, ~, out] = fminsearch(objective, start, ...
      optimset('TolX', 1e-4, 'TolFun', 1e-12, 'MaxIter', 200));
  evaluations = out.funcCount;
end

function f = distance(theta, base, seeds, data, weights)
  if any(theta <= 0) || any(theta >= 1)
    f = 1e9;
    return;
  end
  d = simulated_moments(base, theta, seeds) - data;
  f = sum(weights .* d .^ 2);
end

function m = simulated_moments(base, theta, seeds)
  tables = struct('exits', {{'exited'}}, ...
                  'levels', {{'level_a', 'level_b', 'state'}});
  model = base;
  model.p_exit = theta(1);
  model.p_level = theta(2);
  m = 0;
  for s = seeds
    m = m + moments(drovak_tabulate(model, tables, 'seed', s));
  end
  m = m / numel(seeds);
end

function m = moments(t)
  % Exit share, then the levels of settled agents: level_a of TRACK1
  % (state code 1, index 2), level_b of TRACK2 (code 2, index 3).
  exits = double(t.exits);
  levels = double(t.levels);            % L x L x 6
  track1 = sum(levels(:, :, 2), 2);     % by level_a
  track2 = sum(levels(:, :, 3), 1).';   % by level_b
  settled = track1 + track2;
  m = [exits(2) / sum(exits); settled / sum(settled)];
end
