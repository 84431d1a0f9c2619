function a = gw_random_model(N, T, L, S, G, seed)
%GW_RANDOM_MODEL The arguments of a drovak_mex call whose agents do things.
%   A = GW_RANDOM_MODEL(N, T, L, S, G, SEED): a mix of states with
%   consistent records, random draws, chances and decisions, cumulative
%   rows ending at exactly 1 (from rand('twister', SEED)). S and G powers of
%   two keep the running sums of the weights exact.

  rand('twister', seed); %#ok<RAND>
  [args, num] = drovak_arguments();
  [fields, f] = drovak_fields();
  a = gw_small_model(N, T, L, S, G);
  init = zeros(N, numel(fields), T + 1);
  state = floor(rand(N, 1) * numel(drovak_states()));
  init(:, f.agent_id, 1) = (1:N)';
  init(:, f.state, 1) = state;
  init(:, f.level_a, 1) = 1 + floor(rand(N, 1) * L);
  init(:, f.level_b, 1) = 1 + floor(rand(N, 1) * L);
  init(:, f.site, 1) = (state > 0) .* (1 + floor(rand(N, 1) * S));
  init(:, f.track_value, 1) = rand(N, 1);
  init(:, f.group, 1) = 1 + floor(rand(N, 1) * G);
  if N >= 4
    init(4, :, 1) = 0;      % a vacant slot
  end
  a{num.init_history} = init;
  a{num.regime_end} = int32(max(1, floor(T / 2)));
  for k = find(strncmp({args.name}, 'u_', 2))   % the draws
    a{k} = rand(N, T);
  end
  a{num.p_exit} = 0.1; a{num.p_level} = 0.3; a{num.p_regroup} = 0.5;
  a{num.p_drop} = [0.1 0.2];
  cdf = cumsum(0.5 + rand(S, S), 2);
  cdf = cdf ./ cdf(:, end);
  cdf(:, end) = 1;
  a{num.site_cdf} = cdf;
  a{num.value_t1} = randn(L, L, S, 2);
  a{num.value_t2} = randn(L, L, S, 2);
  for k = find(strncmp({args.name}, 'chance', 6))
    a{k} = rand(size(a{k}));
  end
  for k = decision_tables(args)
    a{k} = int32(floor(rand(size(a{k})) * 2.2));   % 0, 1 and a few 2
  end
end
