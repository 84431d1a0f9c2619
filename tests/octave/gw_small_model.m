function a = gw_small_model(N, T, L, S, G)
%GW_SMALL_MODEL The arguments of a small, quiet drovak_mex call.
%   A = GW_SMALL_MODEL(N, T, L, S, G) returns a cell row of the arguments
%   of DROVAK_ARGUMENTS, in order, for N slots, T periods, L levels, S sites
%   and G groups: every slot holds an idle agent (identifier = slot, levels
%   1, group 1, no site); every draw is 0.5; nobody exits, drops out,
%   advances or regroups (those probabilities are 0); weights and site_cdf
%   rows are uniform and end at exactly 1 (S and G powers of two keep the
%   sums exact); every table is 0. So each idle agent tries track 2
%   (rule0_track 0), is offered nothing (chance 0 is not above 0.5) and
%   stays idle with track_tried 2.
%
%   init_history is N x 10 x (T+1), its slices after the first all 0.

  [args, num] = drovak_arguments();
  [~, f] = drovak_fields();
  sizes = struct('N', N, 'T', T, 'L', L, 'S', S, 'G', G);
  a = cell(1, numel(args));
  for k = 1:numel(args)     % every array 0 in its shape and class
    a{k} = zeros(arg_dims(args(k), sizes), args(k).class);
  end
  a{num.init_history}(:, f.agent_id, 1) = (1:N)';
  a{num.init_history}(:, [f.level_a, f.level_b, f.group], 1) = 1;
  a{num.n_agents} = int32(N);
  a{num.n_periods} = int32(T);
  a{num.regime_end} = int32(min(T, 1));
  a{num.n_levels} = int32(L);
  a{num.n_sites} = int32(S);
  a{num.n_groups} = int32(G);
  for k = find(strncmp({args.name}, 'u_', 2))   % the draws
    a{k} = 0.5 * ones(N, T);
  end
  a{num.site_weights} = ones(S, 1) / S;
  a{num.group_weights} = ones(G, 1) / G;
  a{num.p_drop} = [0 0];
  a{num.site_cdf} = repmat((1:S) / S, S, 1);    % cumulative rows
end
