# Fits the bundled leukaemia trial data with both tie methods and prints the
# summaries.
library(tolvanex)

cat("==== Breslow ties ====\n\n")
print(summary(cox_fit(cbind(time, status) ~ group, data = leukemia,
                      ties = "breslow")))
cat("\n==== Efron ties ====\n\n")
print(summary(cox_fit(cbind(time, status) ~ group, data = leukemia,
                      ties = "efron")))
