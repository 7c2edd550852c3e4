# Synthetic scanner measurements: device RGB -> a mildly non-linear, cross-talking scanner model -> XYZ (D50).
import itertools
def lin(v): return v ** 1.9
M = [[0.4360, 0.3851, 0.1431],[0.2225, 0.7169, 0.0606],[0.0139, 0.0971, 0.7141]]
X = [[0.92,0.06,0.02],[0.05,0.90,0.05],[0.03,0.08,0.89]]
rows=[]
steps=[0,0.1,0.22,0.36,0.5,0.65,0.82,1.0]
n=0
for r,g,b in itertools.product(steps,repeat=3):
    l=[lin(r),lin(g),lin(b)]
    c=[sum(X[i][j]*l[j] for j in range(3)) for i in range(3)]
    xyz=[sum(M[i][j]*c[j] for j in range(3))*100 for i in range(3)]
    n+=1
    rows.append("%d %.4f %.4f %.4f %.5f %.5f %.5f"%(n,r*100,g*100,b*100,xyz[0]+0.3,xyz[1]+0.3,xyz[2]+0.25))
print("""CTI3

DESCRIPTOR "Synthetic scanner measurements"
ORIGINATOR "synthetic"
DEVICE_CLASS "INPUT"
COLOR_REP "XYZ_RGB"

NUMBER_OF_FIELDS 7
BEGIN_DATA_FORMAT
SAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z
END_DATA_FORMAT

NUMBER_OF_SETS %d
BEGIN_DATA"""%n)
print("\n".join(rows))
print("END_DATA")
